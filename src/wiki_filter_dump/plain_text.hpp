// File: plain_text.hpp
//
// A page's text read without the XML parser, where it is plain: the
// parser's dearest work is the character data of the texts, nearly every
// byte of an export, and nearly all of it is plain text with a few
// references. decode_plain_text() takes such data at the speed of a copy,
// and gives exactly what the parser's character data, taken as the export
// reader takes it, gives; whatever it cannot show to be taken so (anything
// the parser would refuse, and anything rare that it would not), it leaves
// to the parser whole.
//
// Example:
//   char room[32];
//   const auto taken = decode_plain_text("a &lt; b\r\nc&#13;\n", room);
//   // taken->written == 8: "a < b c ", the last space for the CR LF pair
//   // of "&#13;\n"; taken->after_carriage_return is false.

#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace wiki_filter {

struct PlainText {
    std::size_t written = 0;
    // The last character was a CR ("&#13;"), now a space, so that an LF
    // right after it belongs to its pair (as the export reader joins them).
    bool after_carriage_return = false;
};

// decode_plain_text()
//
// `content` is character data of an element from where it starts to the
// next '<' (so it holds none), in UTF-8; `out` has room for content.size()
// bytes (what is written is never longer). Writes what the export reader
// takes of the same data from the parser: the five predefined entities and
// character references decoded, each line break (LF, CR LF, a lone CR, or
// written as "&#10;" and "&#13;") as one space, a CR LF pair as one. Returns
// nullopt, having written anything, when the data holds what it does not
// decode: a byte or sequence the parser refuses or is not sure to take as
// given (a control byte, invalid UTF-8, U+FFFE and U+FFFF, "]]>"), or a
// reference other than those (or with more digits than a character needs).
// The parser then reads the data itself, as it always could.
//
// Linear in the size of `content`: 16 bytes at a time with SSE2, else one.
[[nodiscard]] std::optional<PlainText> decode_plain_text(std::string_view content, char* out);

}  // namespace wiki_filter
