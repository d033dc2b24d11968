// File: kernel_swar.cpp
//
// find_pattern_swar: 32 candidate starts at a time, eight in each of four
// 64-bit words, in plain C++ (see marker_search.hpp). It is what a processor
// without a vector kernel here runs, and it is built and tested on every build.

#include "record_filter/marker_search/kernels.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace wiki_filter {
namespace {

using Word = std::uint64_t;
constexpr std::size_t WORD_BYTES = sizeof(Word);
constexpr Word LOW_BITS = ~Word{0} / 0xFF;    // 0x0101...01
constexpr Word LOW_7_BITS = LOW_BITS * 0x7F;  // 0x7F7F...7F

Word load_word(const char* bytes) {
    Word word;
    std::memcpy(&word, bytes, WORD_BYTES);
    return word;
}

Word spread(char byte) {
    return LOW_BITS * static_cast<unsigned char>(byte);
}

// The top bit of each zero byte of `word`, and no other bit. Exact for
// every byte: adding 0x7F to the low seven bits of a byte cannot carry into
// the next one.
Word zero_bytes(Word word) {
    return ~(((word & LOW_7_BITS) + LOW_7_BITS) | word | LOW_7_BITS);
}

// Non-zero if `word` has a zero byte, else zero: one operation fewer than
// zero_bytes(), for the filter (a borrow may mark a byte above a zero one too,
// but only where there is a zero byte).
Word any_zero_byte(Word word) {
    return (word - LOW_BITS) & ~word & (LOW_BITS << 7);
}

// The index in memory order of the first byte whose top bit is set in `marks`.
std::size_t first_marked(Word marks) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
    } else {
        return static_cast<std::size_t>(std::countl_zero(marks)) / 8;
    }
}

}  // namespace

std::size_t find_pattern_swar(const char* text, std::size_t from, std::size_t length, std::string_view pattern,
                              std::size_t anchor) {
    const std::size_t size = pattern.size();
    if (length < size || from > length - size) {
        return NOT_FOUND;
    }
    const std::size_t last_start = length - size;
    const Word first_byte = spread(pattern[0]);
    const Word anchor_byte = spread(pattern[anchor]);
    std::size_t start = from;
    // A byte of `differ` is zero where the candidate start at its place has
    // every byte compared so far equal to the pattern's: one zero test covers
    // any number of compared bytes. Four words (32 starts) at a time, with
    // one test of all four: word by word, the loop's own branch and count
    // took about a third of the time.
    // Loads text[start + i, start + i + 8) for i < size; each ends within the
    // text while start + 7 <= last_start.
    auto differ_at = [&](std::size_t at) {
        return (load_word(text + at) ^ first_byte) | (load_word(text + at + anchor) ^ anchor_byte);
    };
    auto match_in_word = [&](std::size_t at, Word differ) {
        for (std::size_t i = 1; i < size; ++i) {
            differ |= load_word(text + at + i) ^ spread(pattern[i]);
        }
        const Word matches = zero_bytes(differ);
        return matches != 0 ? at + first_marked(matches) : NOT_FOUND;
    };
    constexpr std::size_t GROUP_WORDS = 4;
    for (; start + GROUP_WORDS * WORD_BYTES - 1 <= last_start; start += GROUP_WORDS * WORD_BYTES) {
        Word any = 0;
        for (std::size_t word = 0; word < GROUP_WORDS; ++word) {
            any |= any_zero_byte(differ_at(start + word * WORD_BYTES));
        }
        if (any == 0) {
            continue;
        }
        // Rare: the words are loaded again rather than kept, which would cost
        // the common case stores.
        for (std::size_t word = 0; word < GROUP_WORDS; ++word) {
            const std::size_t at = start + word * WORD_BYTES;
            if (std::size_t match = match_in_word(at, differ_at(at)); match != NOT_FOUND) {
                return match;
            }
        }
    }
    for (; start + WORD_BYTES - 1 <= last_start; start += WORD_BYTES) {
        if (std::size_t match = match_in_word(start, differ_at(start)); match != NOT_FOUND) {
            return match;
        }
    }
    return find_pattern_bytewise(text, start, length, pattern);
}

}  // namespace wiki_filter
