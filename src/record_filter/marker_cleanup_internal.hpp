// File: marker_cleanup_internal.hpp
//
// Implementation details of the clean-up (marker_cleanup.hpp), for
// marker_cleanup.cpp and its tests: the shape of a rule table that the
// one-pass clean-up can take, where the rules in turn start, and the clean-up
// with another word and table of rules, which reports the way it took. None of
// this is part of the clean-up's contract.

#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "record_filter/marker_cleanup.hpp"

namespace wiki_filter {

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

// clean_with_rules_in_turn()
//
// The third way alone: applies `rules` to the whole of `line` one after
// another, in table order, each by replace_all_bounded with the limit
// MAX_REPLACEMENTS. clean_text_line() takes it from rules_start() for a line
// that the one pass cannot take; the tests call it on any line, so that each
// rule's limit is held on this way as well as on the one pass.
//   EXPECT_EQ(cleaned_in_turn("thumbthumb<"), "<");
void clean_with_rules_in_turn(Line& line, std::span<const MarkerRule> rules);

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
