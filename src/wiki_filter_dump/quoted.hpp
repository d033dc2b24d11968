// File: quoted.hpp
//
// A file's name as the messages give it: in double quotes.
//   EXPECT_EQ(quoted("wiki.xml.bz2"), "\"wiki.xml.bz2\"");

#pragma once

#include <string>
#include <string_view>

namespace wiki_filter {

[[nodiscard]] inline std::string quoted(std::string_view name) {
    std::string text;
    text.reserve(name.size() + 2);
    text += '"';
    text += name;
    text += '"';
    return text;
}

}  // namespace wiki_filter
