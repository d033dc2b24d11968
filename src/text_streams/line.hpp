// File: line.hpp
//
// `Line`: one line of the input without its line end. It never holds a line
// feed, a carriage return or a NUL byte; its bytes are carried through as they
// are (no character encoding is assumed, so bytes 0x80-0xFF pass unchanged).
//
// A Line does not own its bytes: it is a view into the line buffer of the text
// streams, valid until the next read. It may be changed in place, as long as it
// only gets shorter.

#pragma once

#include <cstddef>
#include <string_view>

struct Line {
    char* bytes = nullptr;
    std::size_t length = 0;
};

[[nodiscard]] inline std::string_view as_view(Line line) {
    return {line.bytes, line.length};
}
