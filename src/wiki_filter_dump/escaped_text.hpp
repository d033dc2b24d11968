// File: escaped_text.hpp
//
// Text from a dump or the command line (a title, a file name, a
// decompressor's words) made safe to show on a terminal. Every byte that a
// terminal could take as a command, or that is no text, is written as \xNN
// (two lower-case hex digits):
//   - the C0 controls, 0x00 to 0x1F (ESC among them), and DEL, 0x7F;
//   - the C1 controls, U+0080 to U+009F, which UTF-8 writes as C2 80 to
//     C2 9F: both bytes are escaped (a terminal takes U+009B as ESC [);
//   - each byte that is not part of a valid UTF-8 character (a stray
//     continuation byte, a character cut short, an overlong form, a
//     surrogate, anything past U+10FFFF): escaped alone, and the bytes after
//     it are looked at anew.
// Everything else, every other character of UTF-8 and the backslash too,
// is kept as it is.
//
// Example:
//   EXPECT_EQ(escaped_text("a\x1b[31mb\xc2\x9b" "c\xff\xc3\xa9"), "a\\x1b[31mb\\xc2\\x9bc\\xff\xc3\xa9");
//
// Cost: linear in the text's length; one pass, one new string.

#pragma once

#include <string>
#include <string_view>

namespace wiki_filter {

[[nodiscard]] std::string escaped_text(std::string_view text);

}  // namespace wiki_filter
