// File: kernel_neon.cpp
//
// find_pattern_neon: sixteen candidate starts at a time in NEON registers,
// which every aarch64 processor has (see marker_search.hpp).

#include "record_filter/marker_search/kernels.hpp"

#if WIKI_FILTER_SEARCH_NEON

#include <arm_neon.h>

#include <bit>
#include <cstdint>

namespace wiki_filter {
namespace {

uint8x16_t load_16(const char* bytes) {
    return vld1q_u8(reinterpret_cast<const std::uint8_t*>(bytes));
}

// The 16 byte lanes of `lanes` (each 0x00 or 0xFF) as a 64-bit mask with
// four bits per lane, lane i in bits [4i, 4i + 4): NEON has no byte mask
// instruction like SSE2's movemask, and narrowing each 16-bit pair of lanes
// by a shift of 4 is the cheap way to the same.
std::uint64_t lane_mask(uint8x16_t lanes) {
    const uint8x8_t narrowed = vshrn_n_u16(vreinterpretq_u16_u8(lanes), 4);
    return vget_lane_u64(vreinterpret_u64_u8(narrowed), 0);
}

}  // namespace

std::size_t find_pattern_neon(const char* text, std::size_t from, std::size_t length, std::string_view pattern,
                              std::size_t anchor) {
    const std::size_t size = pattern.size();
    if (length < size || from > length - size) {
        return NOT_FOUND;
    }
    const std::size_t last_start = length - size;
    const uint8x16_t first_byte = vdupq_n_u8(static_cast<std::uint8_t>(pattern[0]));
    const uint8x16_t anchor_byte = vdupq_n_u8(static_cast<std::uint8_t>(pattern[anchor]));
    std::size_t start = from;
    // Loads text[start + i, start + i + 16) for i < size; each ends within
    // the text while start + 15 <= last_start.
    for (; start + 15 <= last_start; start += 16) {
        uint8x16_t candidates = vandq_u8(vceqq_u8(load_16(text + start), first_byte),
                                         vceqq_u8(load_16(text + start + anchor), anchor_byte));
        std::uint64_t mask = lane_mask(candidates);
        // From the last byte down (see marker_search.hpp).
        for (std::size_t i = size - 1; mask != 0 && i > 0; --i) {
            if (i != anchor) {
                const uint8x16_t byte = vdupq_n_u8(static_cast<std::uint8_t>(pattern[i]));
                candidates = vandq_u8(candidates, vceqq_u8(load_16(text + start + i), byte));
                mask = lane_mask(candidates);
            }
        }
        if (mask != 0) {
            return start + static_cast<std::size_t>(std::countr_zero(mask)) / 4;
        }
    }
    return find_pattern_bytewise(text, start, length, pattern);
}

}  // namespace wiki_filter

#endif
