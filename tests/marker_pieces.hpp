// File: marker_pieces.hpp
//
// Pieces of text made from the clean-up's table of rules (MARKER_RULES), for
// the random inputs of the tests and the seeds of the fuzz targets: each
// rule's marker and mark, and near-misses made from them. As every piece
// comes from the table, a rule added to it is exercised by each of these at
// once, and a reference that was left without it fails them. The reference
// keeps its own table (reference_filter.hpp).
//
// Example:
//   EXPECT_EQ(rule_marker(MARKER_RULES.back()), "thumb|");

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "record_filter/marker_cleanup.hpp"

namespace wiki_filter {

// The byte a rule adds to the word, or "" for the rule of the word alone.
inline std::string_view rule_mark(const MarkerRule& rule) {
    return rule.pattern.substr(MARKER_WORD.size());
}

// A byte that is neither a byte of the word nor any rule's mark, so that the
// word followed by it is a marker of the word's own rule: "|", as in image
// links, while no rule has it for its mark.
inline char unmarked_byte() {
    for (char byte : std::string_view("|,!#%&*+/:=?@^_~")) {
        bool taken = MARKER_WORD.find(byte) != std::string_view::npos;
        for (const MarkerRule& rule : MARKER_RULES) {
            taken = taken || rule_mark(rule) == std::string_view(&byte, 1);
        }
        if (!taken) {
            return byte;
        }
    }
    return '\x01';
}

// One marker that the rule takes and no rule before it: its pattern, or for
// the rule of the word alone, the word and unmarked_byte().
inline std::string rule_marker(const MarkerRule& rule) {
    std::string marker(rule.pattern);
    if (rule_mark(rule).empty()) {
        marker += unmarked_byte();
    }
    return marker;
}

// For every rule: its marker, its mark alone, and the near-misses of its
// pattern: the word short of its last byte, with its last byte changed, or
// in upper case, each with the mark behind it; and the pattern cut in two
// ("th", "umb<"), so that pieces put side by side make markers anew.
inline std::vector<std::string> marker_pieces() {
    std::vector<std::string> pieces;
    const std::string word(MARKER_WORD);
    std::string upper = word;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    for (const MarkerRule& rule : MARKER_RULES) {
        const std::string mark(rule_mark(rule));
        pieces.push_back(rule_marker(rule));
        if (!mark.empty()) {
            pieces.push_back(mark);
        }
        pieces.push_back(word.substr(0, word.size() - 1) + mark);
        pieces.push_back(word.substr(0, word.size() - 1) + "x" + mark);
        pieces.push_back(upper + mark);
        pieces.push_back(word.substr(0, 2));
        pieces.push_back(word.substr(2) + mark);
    }
    return pieces;
}

}  // namespace wiki_filter
