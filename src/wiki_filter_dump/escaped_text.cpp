// File: escaped_text.cpp
//
// Text made safe to show; see escaped_text.hpp.

#include "wiki_filter_dump/escaped_text.hpp"

#include <cstddef>

namespace wiki_filter {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void add_escaped(std::string& out, unsigned char byte) {
    out += "\\x";
    out += HEX_DIGITS[byte >> 4];
    out += HEX_DIGITS[byte & 15];
}

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the valid UTF-8 character of two or more bytes at the start
// of `rest`, or 0 when its first byte starts none.
std::size_t character_length(std::string_view rest) {
    const auto at = [&](std::size_t index) { return static_cast<unsigned char>(rest[index]); };
    const unsigned char first = at(0);
    std::size_t length = 0;
    unsigned char second_low = 0x80;  // the range the second byte must lie in
    unsigned char second_high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        second_low = first == 0xE0 ? 0xA0 : 0x80;   // no overlong form
        second_high = first == 0xED ? 0x9F : 0xBF;  // no surrogate
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        second_low = first == 0xF0 ? 0x90 : 0x80;   // no overlong form
        second_high = first == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (rest.size() < length || at(1) < second_low || at(1) > second_high) {
        return 0;
    }
    for (std::size_t index = 2; index < length; ++index) {
        if (!is_continuation(at(index))) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string escaped_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F) {
                add_escaped(out, byte);
            } else {
                out += static_cast<char>(byte);
            }
            ++at;
            continue;
        }
        const std::size_t length = character_length(text.substr(at));
        if (length == 0) {
            add_escaped(out, byte);
            ++at;
            continue;
        }
        if (byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
            add_escaped(out, byte);  // a C1 control, U+0080 to U+009F
            add_escaped(out, static_cast<unsigned char>(text[at + 1]));
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

}  // namespace wiki_filter
