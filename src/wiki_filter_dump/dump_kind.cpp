// File: dump_kind.cpp
//
// A dump's form and the formats refused; see dump_kind.hpp.

#include "wiki_filter_dump/dump_kind.hpp"

#include <cctype>
#include <cstddef>
#include <string>

namespace wiki_filter {
namespace {

constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xef\xbb\xbf";
constexpr std::string_view UTF16_LITTLE_ENDIAN_MARK = "\xff\xfe";
constexpr std::string_view UTF16_BIG_ENDIAN_MARK = "\xfe\xff";

bool starts_with(std::string_view bytes, std::string_view start) {
    return bytes.substr(0, start.size()) == start;
}

// The first bytes of UTF-16 text as one byte a character: the character
// itself where it is ASCII, 0x80 (a stand-in for any other) where not.
std::string narrowed(std::string_view units, bool little_endian) {
    std::string text;
    for (std::size_t at = 0; at + 1 < units.size(); at += 2) {
        const unsigned char low = static_cast<unsigned char>(units[at + (little_endian ? 0 : 1)]);
        const unsigned char high = static_cast<unsigned char>(units[at + (little_endian ? 1 : 0)]);
        text += high == 0 && low < 0x80 ? static_cast<char>(low) : '\x80';
    }
    return text;
}

// Whether text of one byte a character starts as an XML document does.
bool starts_as_xml(std::string_view first) {
    const std::size_t start = first.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || first[start] != '<' || start + 1 >= first.size()) {
        return false;
    }
    const unsigned char next = static_cast<unsigned char>(first[start + 1]);
    return std::isalpha(next) != 0 || next == '_' || next == ':' || next == '?' || next == '!' || next >= 0x80;
}

}  // namespace

bool is_export(std::string_view first) {
    if (starts_with(first, UTF8_BYTE_ORDER_MARK)) {
        return starts_as_xml(first.substr(UTF8_BYTE_ORDER_MARK.size()));
    }
    if (starts_with(first, UTF16_LITTLE_ENDIAN_MARK)) {
        return starts_as_xml(narrowed(first.substr(2), true));
    }
    if (starts_with(first, UTF16_BIG_ENDIAN_MARK)) {
        return starts_as_xml(narrowed(first.substr(2), false));
    }
    // UTF-16 without its mark: an ASCII character with a zero byte beside it.
    if (first.size() >= 2 && (first[0] == '\0') != (first[1] == '\0')) {
        return starts_as_xml(narrowed(first, first[1] == '\0'));
    }
    return starts_as_xml(first);
}

std::string_view unread_format_of(std::string_view first_bytes) {
    for (const UnreadFormat& format : UNREAD_FORMATS) {
        if (starts_with(first_bytes, format.magic)) {
            return format.words;
        }
    }
    return {};
}

}  // namespace wiki_filter
