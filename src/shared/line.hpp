// File: line.hpp
//
// `Line`: one line of the input without its line end, the one type that the
// text streams and the record filter share. It never holds a line feed, a
// carriage return or a NUL byte; its bytes are carried through as they are
// (no character encoding is assumed, so bytes 0x80-0xFF pass unchanged).
//
// A Line does not own its bytes: it is a pointer and a length. The lines that
// read_line() hands out point into the reader's buffer and stay valid until
// the next read; they may be changed in place as long as they only get
// shorter.

#pragma once

#include <cstddef>
#include <string_view>

namespace wiki_filter {

struct Line {
    char* bytes = nullptr;
    std::size_t length = 0;
};

[[nodiscard]] inline std::string_view as_view(Line line) {
    return {line.bytes, line.length};
}

}  // namespace wiki_filter
