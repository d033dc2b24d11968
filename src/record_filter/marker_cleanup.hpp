// File: marker_cleanup.hpp
//
// The clean-up of the marker word "thumb" from the text line of a record. The
// ordered rules of MARKER_RULES delete the word together with a space that
// follows it, delete it where it stands before "<", "]", "(" or "." (the mark
// stays), and turn any occurrence still left into "()". Each rule replaces the first occurrence of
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
//      linear: at most one search and one pass of moves per rule over the
//      line from a little before its first marker (rules_start() in
//      marker_cleanup_internal.hpp), as the text before that can take no
//      part in a match; and a rule whose last byte, its mark, the rest of
//      the line lacks costs a memchr instead of a search. On the benchmark's
//      hard lines (500 KB of near-misses before 500 KB of such markers) the
//      two keep the clean-up within a small multiple of the instructions of
//      one search over the same bytes, and the hard workload within about
//      1.1 times the baseline's time (docs/performance.md).
// The speed guard of the tests holds the second and third ways to their
// counts against a search over the same bytes (tests/speed_guard.sh, which
// gives the figures).

#pragma once

#include <array>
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
// replacements; a subject without the pattern costs one search, and one
// without the pattern's last byte a memchr only.
[[nodiscard]] bool replace_all_bounded(Line& subject, std::string_view replacement, std::string_view pattern,
                                       int limit);

// clean_text_line()
//
// Applies MARKER_RULES to `line`, in table order, each with the limit
// MAX_REPLACEMENTS, the fastest of the ways above that is exact for the line.
//   EXPECT_EQ(cleaned("thumbnail thumb thumb."), "()nail .");
// Cost: linear in the length of the line.
void clean_text_line(Line& line);

}  // namespace wiki_filter
