// File: kernels.hpp
//
// What the marker search kernels share, and no more: their one signature,
// which of them this processor can run, and the byte-at-a-time search that
// each uses for its last few starts. Each kernel lives in a file of its own
// (kernel_swar.cpp, kernel_sse2.cpp, kernel_neon.cpp) that includes only this
// header; marker_search.hpp, the search's public interface, chooses among
// them.

#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define WIKI_FILTER_SEARCH_SSE2 1
#endif
// The NEON kernel reads its match mask in little-endian lane order.
#if (defined(__aarch64__) && defined(__ARM_NEON) && !defined(__AARCH64EB__)) || defined(_M_ARM64)
#define WIKI_FILTER_SEARCH_NEON 1
#endif

namespace wiki_filter {

// What a search returns when there is no occurrence.
inline constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);

// The signature of every kernel: the first occurrence of `pattern` that starts
// in text[from, length) and ends within it, or NOT_FOUND. `pattern` is not
// empty and `anchor` < pattern.size() (from choose_anchor(), or any index:
// the answer does not depend on it, only the speed does). Reads no byte
// outside text[from, length).
using FindPattern = std::size_t(const char* text, std::size_t from, std::size_t length, std::string_view pattern,
                                std::size_t anchor);

// 32 starts at a time, 8 in each 64-bit word, in plain C++ ("SIMD within a
// register"): compiled on every build.
FindPattern find_pattern_swar;
#if WIKI_FILTER_SEARCH_SSE2
// 16 starts at a time with SSE2 (every x86-64 processor).
FindPattern find_pattern_sse2;
#endif
#if WIKI_FILTER_SEARCH_NEON
// 16 starts at a time with NEON (every aarch64 processor).
FindPattern find_pattern_neon;
#endif

// The kernels' last few starts, too few for a group: one at a time.
inline std::size_t find_pattern_bytewise(const char* text, std::size_t from, std::size_t length,
                                         std::string_view pattern) {
    for (std::size_t start = from; length >= pattern.size() && start <= length - pattern.size(); ++start) {
        if (text[start] == pattern[0] && std::memcmp(text + start, pattern.data(), pattern.size()) == 0) {
            return start;
        }
    }
    return NOT_FOUND;
}

}  // namespace wiki_filter
