// File: quoted.hpp
//
// A file's name as the messages give it: in double quotes, each byte that a
// terminal could take as a command, or that is no UTF-8, written as \xNN
// (escaped_text.hpp), so that no name can move the cursor or colour the
// text of the terminal that shows the message.
//   EXPECT_EQ(quoted("wiki.xml.bz2"), "\"wiki.xml.bz2\"");
//   EXPECT_EQ(quoted("a\x1b[2Jb"), "\"a\\x1b[2Jb\"");

#pragma once

#include <string>
#include <string_view>

#include "wiki_filter_dump/escaped_text.hpp"

namespace wiki_filter {

[[nodiscard]] inline std::string quoted(std::string_view name) {
    return '"' + escaped_text(name) + '"';
}

}  // namespace wiki_filter
