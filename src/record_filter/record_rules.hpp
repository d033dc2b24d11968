// File: record_rules.hpp
//
// What a record is, and which records are written: the input is a sequence
// of records of RECORD_LINES lines, framed by position alone (a head line, a
// text line and a closing line), and a record whose head line is longer than
// MAX_HEAD_LINE_LENGTH bytes is dropped whole. Every program that writes
// records includes this header, so that the rule stands in one place;
// nothing here reads or writes.

#pragma once

#include <cstddef>

namespace wiki_filter {

inline constexpr int RECORD_LINES = 3;
inline constexpr std::size_t MAX_HEAD_LINE_LENGTH = 250;

// head_line_kept()
//
// The length rule: whether a record whose head line is `length` bytes long
// is written.
//   EXPECT_TRUE(head_line_kept(250));
//   EXPECT_FALSE(head_line_kept(251));
[[nodiscard]] constexpr bool head_line_kept(std::size_t length) {
    return length <= MAX_HEAD_LINE_LENGTH;
}

}  // namespace wiki_filter
