// File: line_helpers.hpp
//
// The clean-up's functions on std::string copies, so that a test (or an
// example in a header) can compare results in one line:
//   EXPECT_EQ(cleaned("thumbnail"), "()nail");

#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record_filter/marker_cleanup.hpp"
#include "record_filter/marker_cleanup_internal.hpp"

namespace wiki_filter {

// clean_text_line() on a copy of `text`.
inline std::string cleaned(std::string text) {
    Line line{text.data(), text.size()};
    clean_text_line(line);
    return text.substr(0, line.length);
}

// clean_text_line_with() on a copy of `text`; `path` receives the way it took.
inline std::string cleaned_with(std::string text, std::string_view word, const std::vector<MarkerRule>& rules,
                                CleanupPath* path = nullptr) {
    Line line{text.data(), text.size()};
    CleanupPath taken = clean_text_line_with(line, word, rules);
    if (path != nullptr) {
        *path = taken;
    }
    return text.substr(0, line.length);
}

// clean_with_rules_in_turn() on a copy of `text`, with MARKER_RULES unless
// other rules are given.
inline std::string cleaned_in_turn(std::string text, std::span<const MarkerRule> rules = MARKER_RULES) {
    Line line{text.data(), text.size()};
    clean_with_rules_in_turn(line, rules);
    return text.substr(0, line.length);
}

// replace_all_bounded() on a copy of `text`; `done` receives its result (false
// where it refused a replacement longer than its pattern).
inline std::string replaced(std::string text, std::string_view replacement, std::string_view pattern, int limit,
                            bool* done = nullptr) {
    Line line{text.data(), text.size()};
    bool result = replace_all_bounded(line, replacement, pattern, limit);
    if (done != nullptr) {
        *done = result;
    }
    return text.substr(0, line.length);
}

}  // namespace wiki_filter
