// File: marker_cleanup.cpp
//
// A replacement routine with the results of "find the first occurrence from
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

#include <cassert>
#include <cstring>

namespace {

constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);

// Bytes ordered from the most to the least frequent in wikitext, roughly.
// Searching for the pattern's least frequent byte first makes memchr stop
// less often: in "thumb" that is 'b', which the near-misses "thu", "thum" of
// real text do not hold.
constexpr std::string_view COMMON_BYTES = " etaoinsrhldcumfpgwy.,|[]=b";

// The index of the pattern byte to look for first.
std::size_t rarest_byte_index(std::string_view pattern) {
    std::size_t best = 0;
    std::size_t best_rank = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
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

// The first occurrence of `pattern` in text[from, length), or NOT_FOUND.
// `anchor` is the index within the pattern of the byte memchr looks for.
std::size_t find_pattern(const char* text, std::size_t from, std::size_t length, std::string_view pattern,
                         std::size_t anchor) {
    if (length - from < pattern.size()) {
        return NOT_FOUND;
    }
    const char* candidate = text + from + anchor;
    const char* const last = text + length - pattern.size() + anchor;  // last possible anchor position
    while (candidate <= last) {
        const void* hit =
            std::memchr(candidate, pattern[anchor], static_cast<std::size_t>(last - candidate) + 1);
        if (hit == nullptr) {
            return NOT_FOUND;
        }
        const char* start = static_cast<const char*>(hit) - anchor;
        if (std::memcmp(start, pattern.data(), pattern.size()) == 0) {
            return static_cast<std::size_t>(start - text);
        }
        candidate = static_cast<const char*>(hit) + 1;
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

}  // namespace

void replace_all_bounded(Line& subject, std::string_view replacement, std::string_view pattern, int limit) {
    assert(replacement.size() <= pattern.size());
    if (subject.length == 0 || pattern.empty() || limit == 0) {
        return;
    }
    char* const text = subject.bytes;
    const std::size_t length = subject.length;
    const std::size_t anchor = rarest_byte_index(pattern);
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
    if (find_pattern(line.bytes, 0, line.length, MARKER_WORD, rarest_byte_index(MARKER_WORD)) == NOT_FOUND) {
        return;  // the common case: one search, nothing changes
    }
    for (const MarkerRule& rule : MARKER_RULES) {
        replace_all_bounded(line, rule.replacement, rule.pattern, MAX_REPLACEMENTS);
    }
}
