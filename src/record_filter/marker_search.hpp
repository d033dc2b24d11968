// File: marker_search.hpp
//
// The search for a pattern in a line, which the clean-up runs over every text
// line: the first occurrence of a pattern at or after a position.
//
// Each kernel takes the candidate starts in groups and keeps those whose first
// byte and whose "anchor" byte (choose_anchor(): the pattern byte rarest in
// wikitext, the 'b' of "thumb") both match; only a group with such a candidate
// is looked at further, and then all its candidates are checked together, one
// pattern byte after another, until none is left or a match is found. On real
// articles almost every group is rejected by the first test; near-misses such
// as "thuxb", which pass it, cost a few more comparisons per group rather than
// a comparison of their own each.
//
// The kernels, side by side, each in a file of its own and named for what it
// uses:
//   find_pattern_sse2  16 starts at a time with SSE2 (every x86-64 processor);
//   find_pattern_neon  16 starts at a time with NEON (every aarch64 processor);
//   find_pattern_swar  32 starts at a time, 8 in each 64-bit word, in plain
//                      C++ ("SIMD within a register"): compiled on every build.
// find_pattern() is the one the program uses: the vector kernel of the
// processor, or the word kernel where there is none or where the build asks for
// it with -DWIKI_FILTER_PORTABLE_SEARCH=ON (to measure it on any machine).
// SEARCH_KERNELS lists every kernel of the build, for the tests.
//
// Every kernel gives the same answer as a plain byte-by-byte search:
//   EXPECT_EQ(2, find_pattern("a thumb.", 0, 8, "thumb", choose_anchor("thumb")));
// Its cost is linear in the length searched.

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

// What a search returns when there is no occurrence.
inline constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);

// choose_anchor()
//
// The index of the byte of `pattern`, other than the first, that is least
// frequent in wikitext, which the kernels compare together with the first
// byte: in "thumb" that is the 'b', so "t...b" four bytes apart is rare enough
// that almost every group of candidates that passes is a match. A pattern of one
// byte has the anchor 0 (the first byte itself).
constexpr std::size_t choose_anchor(std::string_view pattern) {
    // Bytes ordered from the most to the least frequent in wikitext, roughly;
    // bytes not listed are rarer still (in real articles "<" and "(" each make
    // up about 0.2% of the text, "b" about 1.1%).
    constexpr std::string_view COMMON_BYTES = " etaoinsrhldcumfpgwy.,|[]=b";
    std::size_t best = pattern.size() > 0 ? pattern.size() - 1 : 0;
    std::size_t best_rank = 0;
    for (std::size_t i = 1; i < pattern.size(); ++i) {
        std::size_t rank = COMMON_BYTES.find(pattern[i]);
        if (rank == std::string_view::npos) {
            return i;  // not a common byte at all
        }
        if (rank >= best_rank) {
            best = i;
            best_rank = rank;
        }
    }
    return best;
}

// The signature of every kernel: the first occurrence of `pattern` that starts
// in text[from, length) and ends within it, or NOT_FOUND. `pattern` is not
// empty and `anchor` < pattern.size() (from choose_anchor(), or any index:
// the answer does not depend on it, only the speed does). Reads no byte
// outside text[from, length).
using FindPattern = std::size_t(const char* text, std::size_t from, std::size_t length, std::string_view pattern,
                                std::size_t anchor);

std::size_t find_pattern_swar(const char* text, std::size_t from, std::size_t length, std::string_view pattern,
                              std::size_t anchor);
#if WIKI_FILTER_SEARCH_SSE2
std::size_t find_pattern_sse2(const char* text, std::size_t from, std::size_t length, std::string_view pattern,
                              std::size_t anchor);
#endif
#if WIKI_FILTER_SEARCH_NEON
std::size_t find_pattern_neon(const char* text, std::size_t from, std::size_t length, std::string_view pattern,
                              std::size_t anchor);
#endif

// find_pattern()
//
// The kernel this build uses (see above).
inline std::size_t find_pattern(const char* text, std::size_t from, std::size_t length, std::string_view pattern,
                                std::size_t anchor) {
#if defined(WIKI_FILTER_PORTABLE_SEARCH)
    return find_pattern_swar(text, from, length, pattern, anchor);
#elif WIKI_FILTER_SEARCH_SSE2
    return find_pattern_sse2(text, from, length, pattern, anchor);
#elif WIKI_FILTER_SEARCH_NEON
    return find_pattern_neon(text, from, length, pattern, anchor);
#else
    return find_pattern_swar(text, from, length, pattern, anchor);
#endif
}

// The name of the kernel find_pattern() uses, as in SEARCH_KERNELS.
inline constexpr const char* SEARCH_KERNEL_IN_USE =
#if defined(WIKI_FILTER_PORTABLE_SEARCH)
    "swar";
#elif WIKI_FILTER_SEARCH_SSE2
    "sse2";
#elif WIKI_FILTER_SEARCH_NEON
    "neon";
#else
    "swar";
#endif

struct SearchKernel {
    const char* name;
    FindPattern* find;
};

// Every kernel compiled into this build, the word kernel first.
inline constexpr SearchKernel SEARCH_KERNELS[] = {
    {"swar", find_pattern_swar},
#if WIKI_FILTER_SEARCH_SSE2
    {"sse2", find_pattern_sse2},
#endif
#if WIKI_FILTER_SEARCH_NEON
    {"neon", find_pattern_neon},
#endif
};

// Implementation details only, past this point.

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
