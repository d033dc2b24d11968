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
// a comparison of their own each. The vector kernels check those bytes from the
// pattern's last down: the byte after the first is the one likeliest to match
// in any text ("th"), and "thuxb" fails at its fourth byte in one comparison
// instead of three (a fifth of the instructions of the benchmark's hard lines,
// which start with half a megabyte of such near-misses).
//
// The kernels, side by side, each in a file of its own named for what it uses
// (kernels.hpp lists them): SSE2 on x86-64, NEON on aarch64, and a portable
// one in plain C++ that every build compiles. find_pattern() is the one the
// program uses: the vector kernel of the processor, or the portable one where
// there is none or where the build asks for it with
// -DWIKI_FILTER_PORTABLE_SEARCH=ON (to measure it on any machine).
// SEARCH_KERNELS lists every kernel of the build, for the tests.
//
// Every kernel gives the same answer as a plain byte-by-byte search:
//   EXPECT_EQ(find_pattern("a thumb.", 0, 8, "thumb", choose_anchor("thumb")), 2u);
// Its cost is linear in the length searched.

#pragma once

#include <cstddef>
#include <string_view>

#include "record_filter/marker_search/kernels.hpp"

namespace wiki_filter {

// choose_anchor()
//
// The index of the byte of `pattern`, other than the first, that is least
// frequent in wikitext, which the kernels compare together with the first
// byte: in "thumb" that is the 'b', so "t...b" four bytes apart is rare enough
// that almost every group of candidates that passes is a match. A pattern of
// one byte has the anchor 0 (the first byte itself). The choice changes the
// speed only, never the answer.
constexpr std::size_t choose_anchor(std::string_view pattern) {
    // Bytes ordered from the most to the least frequent in real articles
    // (byte counts of the corpus the benchmarks use); bytes not listed are
    // rarer still ("<" and "(" each make up about 0.2% of the text, "b" about
    // 1.1%).
    constexpr std::string_view COMMON_BYTES = " etainroslhcdu|mfpg[]b=w.y,";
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

// find_pattern()
//
// The first occurrence of `pattern` in text[from, length), with the kernel
// this build uses (see above); the signature is FindPattern's.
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

// Every kernel compiled into this build, the portable one first.
inline constexpr SearchKernel SEARCH_KERNELS[] = {
    {"swar", find_pattern_swar},
#if WIKI_FILTER_SEARCH_SSE2
    {"sse2", find_pattern_sse2},
#endif
#if WIKI_FILTER_SEARCH_NEON
    {"neon", find_pattern_neon},
#endif
};

}  // namespace wiki_filter
