// File: marker_cleanup.hpp
//
// The clean-up of the marker word "thumb" from the text line of a record. Six
// ordered rules delete the word together with a space that follows it, delete
// it where it stands before "<", "]", "(" or "." (the mark stays), and turn any
// occurrence still left into "()". Each rule replaces the first occurrence of
// its pattern, searching again from the start of the line every time, up to
// MAX_REPLACEMENTS times.
//
// Example (cleaned() is the tests' helper that runs clean_text_line on a copy):
//   EXPECT_EQ(cleaned("[[a.jpg|thumb|A cat]] see thumb. end"), "[[a.jpg|()|A cat]] see . end");
//
// The line is changed in place; no rule lengthens it.
//
// How a line is cleaned, and what each way costs (GB/s of text line on the
// development machine, x86-64 with SSE2; `make bench` measures them):
//   1. A line without the marker word: one search, nothing changes (about
//      17 GB/s).
//   2. A line whose markers stand apart, as in every real article: one search
//      through the line finds each marker and its rule, and one pass of moves
//      replaces them all (about 11 GB/s; the rules in turn would take about
//      3 GB/s). marker_cleanup.cpp gives the argument that this is exact,
//      and the conditions under which it is.
//   3. Any other line (markers right next to each other, markers that a
//      deletion brings together, or more than MAX_REPLACEMENTS markers of one
//      rule; only made-up lines do this): the rules in turn, each by
//      replace_all_bounded in one left-to-right pass, so that the whole stays
//      linear: at most six searches and six passes of moves over the line
//      from a little before its first marker (rules_start()), as the text
//      before that can take no part in a match. On the benchmark's hard lines
//      (500 KB of near-misses before 500 KB of such markers) starting there
//      rather than at the start of the line halves the work, and keeps the
//      hard workload within twice the baseline's time (docs/performance.md).

#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "shared/line.hpp"

namespace wiki_filter {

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
// been made (a negative limit sets no bound; a replacement as long as its
// pattern may then go on for ever, as the rule itself would). Every search
// starts again at the start of the subject, so text that a replacement brings
// together is matched again:
//   EXPECT_EQ(replaced("ththumb umb x", "", "thumb ", 100), "x");
// Matching is byte for byte and case-sensitive, with no regard to word
// boundaries; an empty pattern changes nothing.
//
// The subject is changed in place and has no room to grow: where a
// replacement longer than the pattern would have to be made, nothing is
// changed and the result is false. Otherwise the result is true.
//
// Cost: linear in the length of the subject, whatever the number of
// replacements; a subject without the pattern costs one search.
[[nodiscard]] bool replace_all_bounded(Line& subject, std::string_view replacement, std::string_view pattern,
                                       int limit);

// clean_text_line()
//
// Applies MARKER_RULES to `line`, in table order, each with the limit
// MAX_REPLACEMENTS, the fastest of the ways above that is exact for the line.
//   EXPECT_EQ(cleaned("thumbnail thumb thumb."), "()nail .");
// Cost: linear in the length of the line.
void clean_text_line(Line& line);

// Implementation details, for the tests of the one-pass clean-up, past this point.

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
//   EXPECT_FALSE(one_pass_holds_for("thumb", std::array<MarkerRule, 2>{{{"thumbt", "<"}, {"thumb", "()"}}}));
// (the first rule's mark is a byte of the word, and its replacement is not
// the mark).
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

// rules_start()
//
// Where the rules in turn start in a line whose first occurrence of the word
// is at `first`: behind the last byte before it that is not a byte of the
// word, or at the start of the line. For tables that pass
// one_pass_holds_for(), no pattern holds such a byte but as its last, and
// the text before `first` holds no occurrence of the word, so no match of
// any rule can ever reach back over that byte (marker_cleanup.cpp).
//   EXPECT_EQ(rules_start("a ththumb", "thumb", 4), 2u);
constexpr std::size_t rules_start(std::string_view line, std::string_view word, std::size_t first) {
    while (first > 0 && word.find(line[first - 1]) != std::string_view::npos) {
        --first;
    }
    return first;
}

// Which of the ways above cleaned a line.
enum class CleanupPath {
    no_marker,      // 1: the line holds no marker word
    one_pass,       // 2
    rules_in_turn,  // 3, or a table that fails one_pass_holds_for()
};

// clean_text_line_with()
//
// clean_text_line() with another marker word and table of rules, returning
// the way it took: applies `rules` in table order, each with the limit
// MAX_REPLACEMENTS, in one pass where one_pass_holds_for(word, rules) and the
// line allows, and by the rules in turn otherwise (a rule whose replacement
// is longer than its pattern then changes nothing, as replace_all_bounded
// refuses it). clean_text_line() is clean_text_line_with(line, MARKER_WORD,
// MARKER_RULES).
//   EXPECT_EQ(cleaned_with("athumbb", "thumb", {{"thumb", "()"}}), "a()b");
CleanupPath clean_text_line_with(Line& line, std::string_view word, std::span<const MarkerRule> rules);

}  // namespace wiki_filter
