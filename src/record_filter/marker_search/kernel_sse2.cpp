// File: kernel_sse2.cpp
//
// find_pattern_sse2: sixteen candidate starts at a time in SSE2 registers,
// which every x86-64 processor has (see marker_search.hpp).

#include "record_filter/marker_search/kernels.hpp"

#if WIKI_FILTER_SEARCH_SSE2

#include <emmintrin.h>

#include <bit>

namespace wiki_filter {
namespace {

__m128i load_16(const char* bytes) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// Bit i set where bytes[i] == the byte spread over `spread`, for i in [0, 16).
unsigned equal_bytes(const char* bytes, __m128i spread) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load_16(bytes), spread)));
}

}  // namespace

std::size_t find_pattern_sse2(const char* text, std::size_t from, std::size_t length, std::string_view pattern,
                              std::size_t anchor) {
    const std::size_t size = pattern.size();
    if (length < size || from > length - size) {
        return NOT_FOUND;
    }
    const std::size_t last_start = length - size;
    const __m128i first_byte = _mm_set1_epi8(pattern[0]);
    const __m128i anchor_byte = _mm_set1_epi8(pattern[anchor]);
    std::size_t start = from;
    // Loads text[start + i, start + i + 16) for i < size; each ends within
    // the text while start + 15 <= last_start.
    for (; start + 15 <= last_start; start += 16) {
        const __m128i firsts = _mm_cmpeq_epi8(load_16(text + start), first_byte);
        const __m128i anchors = _mm_cmpeq_epi8(load_16(text + start + anchor), anchor_byte);
        auto candidates = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(firsts, anchors)));
        // From the last byte down (see marker_search.hpp).
        for (std::size_t i = size - 1; candidates != 0 && i > 0; --i) {
            if (i != anchor) {
                candidates &= equal_bytes(text + start + i, _mm_set1_epi8(pattern[i]));
            }
        }
        if (candidates != 0) {
            return start + static_cast<std::size_t>(std::countr_zero(candidates));
        }
    }
    return find_pattern_bytewise(text, start, length, pattern);
}

}  // namespace wiki_filter

#endif
