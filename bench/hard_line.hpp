// The lines of the "hard" workload (bench/make_inputs.py makes them with three
// of the families below): `half` bytes of near-misses of the marker word, then
// `half` bytes of one family of markers that the one pass cannot take, so
// that the rules run in turn behind a long prefix. The benchmark of the
// clean-up times them, the speed guard counts their instructions, and the
// unit tests check every family against the reference, all on lines made here.
//
// Example:
//   EXPECT_EQ(hard_line_families()[0], "thumbthumb ");

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "record_filter/marker_cleanup.hpp"

namespace wiki_filter {

inline constexpr std::string_view HARD_LINE_NEAR_MISSES = "thuxb thum thu ";

inline std::string hard_line(std::string_view family, std::size_t half) {
    std::string line;
    while (line.size() < half) {
        line += HARD_LINE_NEAR_MISSES;
    }
    line.resize(half);
    while (line.size() < 2 * half) {
        line += family;
    }
    return line;
}

// The families of markers that send a line to the rules in turn, made from
// MARKER_RULES, so that every rule has its own: for each rule, a marker right
// where the word before it ends ("thumbthumb<"), and its marker alone, which
// repeated goes past the rule's limit ("thumb<"; "thumb|" for the rule of the
// word alone); for each rule that deletes its marker, a marker inside the
// word that the deletion brings together ("ththumb umb ").
inline std::vector<std::string> hard_line_families() {
    const std::string word(MARKER_WORD);
    std::vector<std::string> families;
    for (const MarkerRule& rule : MARKER_RULES) {
        const std::string mark(rule.pattern.substr(word.size()));
        families.push_back(word + std::string(rule.pattern));
        families.push_back(std::string(rule.pattern) + (mark.empty() ? "|" : ""));
        if (rule.replacement.empty() && !mark.empty()) {
            families.push_back(word.substr(0, 2) + std::string(rule.pattern) + word.substr(2) + mark);
        }
    }
    return families;
}

}  // namespace wiki_filter
