// File: marker_cleanup.cpp
//
// clean_text_line first tries to clean a line in a single pass over its
// markers (see "The one-pass clean-up" below) and otherwise applies the six
// rules one by one through replace_all_bounded.
//
// replace_all_bounded gives the results of "find the first occurrence from
// the start, replace it, repeat", in one left-to-right pass.
//
// The subject is worked on in place as two regions: a finished prefix
// [0, kept) and the unread rest [next, length), with kept <= next. The finished
// prefix holds no occurrence of the pattern (it is a prefix of the text that
// lay before the latest match), so the next first occurrence of the whole text
// either starts within the last pattern-length - 1 bytes of the prefix and runs
// on into the rest (text brought together by the last replacement), or lies
// wholly in the rest, where a fast search finds it. A replacement is pushed
// back onto the front of the rest, because it, too, may be part of the next
// match. Since no replacement is longer than its pattern, the rest never runs
// into the prefix.

#include "record_filter/marker_cleanup.hpp"

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace {

constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);

// Bytes ordered from the most to the least frequent in wikitext, roughly;
// bytes not listed are rarer still (in real articles "<" and "(" each make up
// about 0.2% of the text, "b" about 1.1%).
constexpr std::string_view COMMON_BYTES = " etaoinsrhldcumfpgwy.,|[]=b";

// The index of the pattern byte, other than the first, that is least
// frequent in wikitext. The search compares it together with the first byte:
// in "thumb" that is the 'b', so "t...b" four bytes apart is rare enough that
// almost every hit of the filter is a match.
std::size_t anchor_index(std::string_view pattern) {
    std::size_t best = pattern.size() - 1;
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

// The first occurrence of `pattern` in text[from, length),
// or NOT_FOUND. `anchor` is from anchor_index(pattern).
//
// Sixteen candidate starts at a time are filtered by comparing their first
// byte and their anchor byte with the pattern's (SSE2, which every x86-64
// processor has); only the rare candidates that pass both are compared whole.
// On real articles this runs at over 10 GB/s, where memchr for a single byte
// stops every hundred bytes or so.
std::size_t find_pattern(const char* text, std::size_t from, std::size_t length, std::string_view pattern,
                         std::size_t anchor) {
    const std::size_t size = pattern.size();
    if (length < from + size) {
        return NOT_FOUND;
    }
    const std::size_t last_start = length - size;
    std::size_t start = from;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i first_byte = _mm_set1_epi8(pattern[0]);
    const __m128i anchor_byte = _mm_set1_epi8(pattern[anchor]);
    // Loads text[start, start + 16) and text[start + anchor, start + anchor + 16);
    // both end within the text while start + 15 <= last_start.
    for (; start + 15 <= last_start; start += 16) {
        __m128i firsts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + start));
        __m128i anchors = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + start + anchor));
        auto candidates = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(firsts, first_byte), _mm_cmpeq_epi8(anchors, anchor_byte))));
        while (candidates != 0) {
            std::size_t candidate = start + static_cast<std::size_t>(std::countr_zero(candidates));
            if (std::memcmp(text + candidate, pattern.data(), size) == 0) {
                return candidate;
            }
            candidates &= candidates - 1;
        }
    }
#endif
    for (; start <= last_start; ++start) {
        if (text[start] == pattern[0] && text[start + anchor] == pattern[anchor] &&
            std::memcmp(text + start, pattern.data(), size) == 0) {
            return start;
        }
    }
    return NOT_FOUND;
}

// The start of an occurrence of `pattern` that begins in the last
// pattern.size() - 1 bytes of the finished prefix text[0, kept) and goes on
// into the rest text[next, length), or NOT_FOUND. Tried from the leftmost
// start, so the first one found is the first in the text.
std::size_t find_straddling(const char* text, std::size_t kept, std::size_t next, std::size_t length,
                            std::string_view pattern) {
    std::size_t reach = pattern.size() - 1;
    for (std::size_t start = kept > reach ? kept - reach : 0; start < kept; ++start) {
        std::size_t in_prefix = kept - start;
        std::size_t in_rest = pattern.size() - in_prefix;
        if (length - next >= in_rest && std::memcmp(text + start, pattern.data(), in_prefix) == 0 &&
            std::memcmp(text + next, pattern.data() + in_prefix, in_rest) == 0) {
            return start;
        }
    }
    return NOT_FOUND;
}

// The one-pass clean-up.
//
// Where the markers of a line stand apart from each other and from text they
// could join with, the six rules in turn give the same result as replacing
// each marker at once by the rule its next byte selects: "thumb " goes,
// "thumb<" becomes "<", ..., any other "thumb" becomes "()". That is one
// search through the line and one pass of moves instead of six of each.
// It holds while:
//   - no rule meets more than MAX_REPLACEMENTS markers;
//   - no marker starts right where the word of the one before it ends
//     ("thumbthumb<"): deleting the second would give the first a new next
//     byte, and with it another rule;
//   - no deletion (an empty replacement) joins text ending in "t", "th", "thu"
//     or "thum" to what follows it, which could spell a new marker. The text
//     before a marker is the same in the output and at the time its own rule
//     runs, unless the marker before it is adjacent, which is excluded above.
// Replacements that are not empty hold no byte of the word (checked below),
// so they never spell a marker with their neighbours. Anything else goes the
// way of the six rules, one after another.

constexpr std::size_t MARKER_ANCHOR = 4;  // the 'b' of "thumb"
static_assert(MARKER_WORD[MARKER_ANCHOR] == 'b');

constexpr bool one_pass_holds_for(const std::array<MarkerRule, 6>& rules) {
    for (const MarkerRule& rule : rules) {
        if (rule.pattern.substr(0, MARKER_WORD.size()) != MARKER_WORD || rule.pattern.size() > MARKER_WORD.size() + 1 ||
            rule.replacement.size() > MARKER_WORD.size()) {
            return false;
        }
        for (char byte : rule.replacement) {
            if (MARKER_WORD.find(byte) != std::string_view::npos) {
                return false;
            }
        }
    }
    return rules.back().pattern == MARKER_WORD;  // every marker is matched by some rule
}
static_assert(one_pass_holds_for(MARKER_RULES), "the one-pass clean-up relies on the shape of the rules");

// The index in MARKER_RULES of the rule that takes the marker at `at`: the
// first whose pattern matches there.
std::size_t rule_for_marker(const char* text, std::size_t at, std::size_t length) {
    std::size_t rule = 0;
    while (rule + 1 < MARKER_RULES.size() &&
           !std::string_view(text + at, length - at).starts_with(MARKER_RULES[rule].pattern)) {
        ++rule;
    }
    return rule;
}

struct MarkerSite {
    std::uint32_t position;
    std::uint32_t rule;
};

// Cleans the line in one pass if the conditions above hold; returns false,
// with the line unchanged, if they do not. `first` is the first marker.
bool clean_in_one_pass(Line& line, std::size_t first) {
    // Every rule takes at most MAX_REPLACEMENTS markers, so a line the one
    // pass can take has at most this many.
    constexpr std::size_t MAX_SITES = MARKER_RULES.size() * MAX_REPLACEMENTS;
    MarkerSite sites[MAX_SITES];
    int per_rule[MARKER_RULES.size()] = {};
    std::size_t site_count = 0;
    char* const text = line.bytes;
    const std::size_t length = line.length;
    if (length > UINT32_MAX) {
        return false;
    }
    std::size_t region_end = 0;  // where the text replaced for the last marker ends
    int last_output = -1;        // the last byte of the output so far (-1: none yet)
    for (std::size_t at = first; at != NOT_FOUND;
         at = find_pattern(text, at + MARKER_WORD.size(), length, MARKER_WORD, MARKER_ANCHOR)) {
        if (site_count > 0 && at == sites[site_count - 1].position + MARKER_WORD.size()) {
            return false;  // adjacent markers
        }
        const std::size_t rule = rule_for_marker(text, at, length);
        if (++per_rule[rule] > MAX_REPLACEMENTS) {
            return false;
        }
        if (at > region_end) {
            last_output = static_cast<unsigned char>(text[at - 1]);
        }
        const MarkerRule& chosen = MARKER_RULES[rule];
        if (chosen.replacement.empty()) {
            if (last_output >= 0 &&
                MARKER_WORD.substr(0, MARKER_WORD.size() - 1).find(static_cast<char>(last_output)) !=
                    std::string_view::npos) {
                return false;  // the deletion could join text into a new marker
            }
        } else {
            last_output = static_cast<unsigned char>(chosen.replacement.back());
        }
        sites[site_count++] = {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(rule)};
        region_end = at + chosen.pattern.size();
    }
    // Apply: move the kept text down over what the replacements free.
    std::size_t kept = first;
    std::size_t next = first;
    for (std::size_t i = 0; i < site_count; ++i) {
        const MarkerRule& rule = MARKER_RULES[sites[i].rule];
        std::memmove(text + kept, text + next, sites[i].position - next);
        kept += sites[i].position - next;
        std::memcpy(text + kept, rule.replacement.data(), rule.replacement.size());
        kept += rule.replacement.size();
        next = sites[i].position + rule.pattern.size();
    }
    std::memmove(text + kept, text + next, length - next);
    line.length = kept + (length - next);
    return true;
}

}  // namespace

void replace_all_bounded(Line& subject, std::string_view replacement, std::string_view pattern, int limit) {
    assert(replacement.size() <= pattern.size());
    if (subject.length == 0 || pattern.empty() || limit == 0) {
        return;
    }
    char* const text = subject.bytes;
    const std::size_t length = subject.length;
    const std::size_t anchor = anchor_index(pattern);
    std::size_t match = find_pattern(text, 0, length, pattern, anchor);
    if (match == NOT_FOUND) {
        return;
    }
    std::size_t kept = match;  // [0, kept) is finished
    std::size_t next = match;  // [next, length) is still to be read
    int count = 0;
    for (;;) {
        // Replace the match at `match`: either wholly in the rest, or
        // straddling the end of the prefix.
        if (match >= next) {
            std::memmove(text + kept, text + next, match - next);
            kept += match - next;
            next = match + pattern.size();
        } else {
            next += pattern.size() - (kept - match);
            kept = match;
        }
        next -= replacement.size();
        std::memcpy(text + next, replacement.data(), replacement.size());
        if (++count == limit) {
            break;
        }
        match = find_straddling(text, kept, next, length, pattern);
        if (match == NOT_FOUND) {
            match = find_pattern(text, next, length, pattern, anchor);
            if (match == NOT_FOUND) {
                break;
            }
        }
    }
    std::memmove(text + kept, text + next, length - next);
    subject.length = kept + (length - next);
}

void clean_text_line(Line& line) {
    const std::size_t first = find_pattern(line.bytes, 0, line.length, MARKER_WORD, MARKER_ANCHOR);
    if (first == NOT_FOUND) {
        return;  // the common case: one search, nothing changes
    }
    if (clean_in_one_pass(line, first)) {
        return;
    }
    for (const MarkerRule& rule : MARKER_RULES) {
        replace_all_bounded(line, rule.replacement, rule.pattern, MAX_REPLACEMENTS);
    }
}
