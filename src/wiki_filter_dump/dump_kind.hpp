// File: dump_kind.hpp
//
// What a dump is, from its first bytes, beside its compression
// (compression_of() in dump_source.hpp): once unpacked, an export or records
// of the three-line form; or a format that wiki_filter_dump does not read,
// which is refused by name rather than read as records.
//
//   is_export()    the unpacked dump is XML: its first character other than
//                  white space is "<", and the next one starts a name, a
//                  declaration, a comment or a processing instruction. The
//                  text may be UTF-8 (after a byte order mark or none) or
//                  UTF-16 of either byte order, with its byte order mark or
//                  without (then found, as the XML standard's appendix F
//                  does, by the zero byte beside the first "<" or white
//                  space), as expat reads them. No MediaWiki title holds a
//                  "<", so no three-line file of a wiki's starts so.
//   unread_format_of()
//                  the words for an archive or a compression the program
//                  does not read, as UNREAD_FORMATS lists them ("a zip
//                  archive"); empty for every other dump.
//
// Example:
//   EXPECT_TRUE(is_export(std::string_view("\xff\xfe<\0m\0", 6)));
//   EXPECT_EQ(unread_format_of("PK\x03\x04"), "a zip archive");
//
// Cost: a look at the first bytes given (a few dozen are enough).

#pragma once

#include <array>
#include <string_view>

namespace wiki_filter {

// A format the program does not read: its first bytes and how the message
// names it.
struct UnreadFormat {
    std::string_view magic;
    std::string_view words;
};

// The common ones a dump may come in by mistake (an archive of the dump, or
// a compressor the program starts no child for).
inline constexpr std::array<UnreadFormat, 8> UNREAD_FORMATS{{
    {"PK\x03\x04", "a zip archive"},
    {"PK\x05\x06", "a zip archive"},  // an empty one
    {"Rar!\x1a\x07", "a RAR archive"},
    {"\x04\x22\x4d\x18", "compressed with lz4"},
    {"\x02\x21\x4c\x18", "compressed with lz4"},  // its older form
    {"LZIP\x01", "compressed with lzip"},         // version 1, the only one
    {"\x89LZO", "compressed with lzop"},
    {"\x1f\x9d", "compressed with compress (.Z)"},
}};

// What follows the format's words in the message that refuses it.
inline constexpr std::string_view UNREAD_FORMAT_ADVICE = ", which wiki_filter_dump does not read: unpack it first";

[[nodiscard]] bool is_export(std::string_view first_bytes);

[[nodiscard]] std::string_view unread_format_of(std::string_view first_bytes);

}  // namespace wiki_filter
