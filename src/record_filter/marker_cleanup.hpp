// File: marker_cleanup.hpp
//
// The clean-up of the marker word "thumb" from the text line of a record. Six
// ordered rules delete the word together with a space that follows it, delete
// it where it stands before "<", "]", "(" or "." (the mark stays), and turn any
// occurrence still left into "()". Each rule replaces the first occurrence of
// its pattern, searching again from the start of the line every time, up to
// MAX_REPLACEMENTS times.
//
// Example: "[[a.jpg|thumb|A cat]] see thumb. end" becomes
// "[[a.jpg|()|A cat]] see . end".
//
// The line is changed in place; no rule lengthens it.

#pragma once

#include <array>
#include <string_view>

#include "text_streams/line.hpp"

// The most replacements one rule makes in one line.
inline constexpr int MAX_REPLACEMENTS = 100;

// Every pattern of MARKER_RULES starts with this word, so a line without it
// is left alone after one search.
inline constexpr std::string_view MARKER_WORD = "thumb";

struct MarkerRule {
    std::string_view pattern;
    std::string_view replacement;
};

// Applied in this order; each rule sees the result of the rules before it.
inline constexpr std::array<MarkerRule, 6> MARKER_RULES{{
    {"thumb ", ""},
    {"thumb<", "<"},
    {"thumb]", "]"},
    {"thumb(", "("},
    {"thumb.", "."},
    {"thumb", "()"},
}};

// replace_all_bounded()
//
// Replaces the first occurrence of `pattern` in `subject` by `replacement`,
// again and again, until no occurrence is left or `limit` replacements have
// been made (a negative limit sets no bound). Every search starts again at the
// start of the subject, so text that a replacement brings together is matched
// again:
//   EXPECT_EQ("x", replace("ththumb umb x", "", "thumb ", 100));
// Matching is byte for byte and case-sensitive, with no regard to word
// boundaries. `replacement` must not be longer than `pattern` (the subject is
// changed in place); an empty pattern changes nothing.
//
// Cost: linear in the length of the subject, whatever the number of
// replacements; a subject without the pattern costs one search.
void replace_all_bounded(Line& subject, std::string_view replacement, std::string_view pattern, int limit);

// clean_text_line()
//
// Applies MARKER_RULES to `line`, in table order, each with the limit
// MAX_REPLACEMENTS.
//   EXPECT_EQ("()nail .", clean("thumbnail thumb thumb."));
void clean_text_line(Line& line);
