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
#include <cstddef>
#include <span>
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
// Cost: linear in the length of the line. A line without the marker word
// costs one search; one whose markers stand apart, one pass over them; any
// other, that pass up to a cut before the first marker it cannot take, and at
// most one pass per rule over the rest.
void clean_text_line(Line& line);

// one_pass_holds_for()
//
// Whether a marker word and table of rules have the shape that lets the
// clean-up replace the markers of a line in one pass (marker_cleanup.cpp gives
// the argument; a static_assert there holds MARKER_RULES to it):
//   - the word is not empty, and no proper prefix of it is also a suffix of it
//     ("thumb" has none; "abab" has "ab"), so its occurrences never overlap;
//   - every pattern is the word, or the word and one byte more, its mark,
//     which is not a byte of the word; some pattern is the word alone;
//   - no replacement holds a byte of the word or is longer than the word;
//   - a rule with a mark either deletes (an empty replacement) or keeps its
//     mark: its replacement is the mark alone;
//   - there are at most MAX_ONE_PASS_RULES rules.
// A table with {"thumbt", "<"} among its rules fails: that rule's mark is a
// byte of the word, and its replacement is not the mark.
inline constexpr std::size_t MAX_ONE_PASS_RULES = 8;

constexpr bool one_pass_holds_for(std::string_view word, std::span<const MarkerRule> rules) {
    if (word.empty() || rules.size() > MAX_ONE_PASS_RULES) {
        return false;
    }
    for (std::size_t size = 1; size < word.size(); ++size) {
        if (word.substr(0, size) == word.substr(word.size() - size)) {
            return false;
        }
    }
    bool has_word_rule = false;
    for (const MarkerRule& rule : rules) {
        if (!rule.pattern.starts_with(word) || rule.pattern.size() > word.size() + 1 ||
            rule.replacement.size() > word.size() || rule.replacement.find_first_of(word) != std::string_view::npos) {
            return false;
        }
        if (rule.pattern.size() == word.size()) {
            has_word_rule = true;
            continue;
        }
        const std::string_view mark = rule.pattern.substr(word.size());
        if (word.find(mark) != std::string_view::npos || !(rule.replacement.empty() || rule.replacement == mark)) {
            return false;
        }
    }
    return has_word_rule;
}

// clean_text_line_with()
//
// clean_text_line() with another marker word and table of rules: applies
// `rules` in table order, each with the limit MAX_REPLACEMENTS, by the same
// fast paths where one_pass_holds_for(word, rules), and by the rules one after
// another otherwise. No replacement may be longer than its pattern. For tests
// of the one-pass guard on other tables; the program calls clean_text_line().
//   EXPECT_EQ("a()b", clean_with("athumbb", "thumb", {{"thumb", "()"}}));
void clean_text_line_with(Line& line, std::string_view word, std::span<const MarkerRule> rules);
