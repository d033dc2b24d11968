// The lines of the "hard" workload (bench/make_inputs.py makes the same):
// `half` bytes of near-misses of the marker word, then `half` bytes of one
// family of markers that the one pass cannot take, so that the rules run in
// turn behind a long prefix. The benchmark of the clean-up times them and
// the speed guard counts their instructions, both on lines made here.

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace wiki_filter
