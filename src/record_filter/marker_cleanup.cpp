// File: marker_cleanup.cpp
//
// clean_text_line cleans a line in a single pass over its markers (see "The
// one-pass clean-up" below) as far as the line allows, and the rest of it, if
// any, by applying the rules one by one through replace_all_bounded.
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

#include <algorithm>
#include <cassert>
#include <cstring>

#include "record_filter/marker_search.hpp"

namespace {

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
// The occurrences of the word in a line are its markers. The pass replaces
// each marker at once by the first rule whose pattern matches there: "thumb "
// goes, "thumb<" becomes "<", ..., any other "thumb" becomes "()". That is one
// search through the line and one pass of moves instead of six of each. It
// gives what the rules give in turn when the table has the shape that
// one_pass_holds_for() checks (the static_assert below), that is:
//   T1 no proper prefix of the word is also its suffix;
//   T2 every pattern is the word, or the word and one more byte, its mark,
//      which is not a byte of the word; some pattern is the word alone;
//   T3 no replacement holds a byte of the word or is longer than the word;
//   T4 a rule with a mark deletes, or its replacement is the mark alone;
// and when the line, marker by marker, meets these, which the pass checks:
//   L1 no rule takes more than MAX_REPLACEMENTS markers;
//   L2 no marker starts right where the word of the one before ends
//      ("thumbthumb<": deleting the second would give the first a new next
//      byte, and with it another rule);
//   L3 no marker that its rule deletes stands right behind a byte of the word
//      other than its last ("t", "h", "u", "m"), in the pass's output.
//
// Why. While the rules run in turn, the line is always the original one with
// some markers replaced: u0 X1 u1 X2 ... Xn un, where the u are the text
// between the markers (the marker of a rule with a mark includes the mark) and
// each X is either the marker's original bytes or its replacement. Say that
// while rule k runs, the markers of the rules before it are replaced, and some
// of its own from the left, and no other. Take an occurrence of rule k's
// pattern; it starts with the word.
//   - That word holds no byte of a replacement (T3). If it lies within text
//     that is all in one piece in the original, it is an original occurrence,
//     so a marker (T1: occurrences never overlap, so searching on behind each
//     finds every one), not yet replaced. The byte after its word is the
//     original one: for a marker with a mark, the mark; for any other, a byte
//     of the u behind it, which L2 keeps from being empty (or the end of the
//     line). So rule k's pattern
//     matches there exactly where rule k was the first to match in the
//     original: it is one of rule k's own markers.
//   - Otherwise the word spans a place where a marker was deleted, with some
//     of its bytes before that place (take the leftmost such place): the
//     byte before the place ends a proper prefix of the word, so it is one of
//     "t", "h", "u", "m". That byte is the last of
//     the u before the marker, which never changes; or, where that u is
//     empty, the last byte of the marker before: its mark, the same byte in
//     both of its states (T4), or, if that marker is deleted too, the byte
//     before it, and so on. In every case it is a mark, which is not a byte
//     of the word (T2), or the byte that L3 checks in the pass's output. So
//     this cannot happen.
// Rule k thus finds its own markers and nothing else, replaces them from left
// to right, all of them (L1), and stops; after it, the claim holds for rule
// k + 1. After the last rule, every marker is replaced, as in the pass.
//
// Where a line fails L1-L3 at some marker, the pass cleans the line up to a
// cut before that marker and the rules clean the rest in turn, each allowed
// the replacements that its markers before the cut have left it. That is exact
// where the byte before the cut is inert: neither a byte of the word nor the
// mark of a rule that deletes. A pattern can hold an inert byte only as its
// last byte (T2), so no occurrence ever spans the cut; and the inert byte stays
// the last of the part before the cut while the rules run (a rule that matches
// it replaces it by itself, T4). Each rule therefore replaces in the part
// before the cut first, then in the rest with what its limit has left: the
// rules in turn on the whole line are the rules in turn on each part. On the
// part before the cut, the pass is exact by the above, since every check it
// made for the markers there looked only at bytes before the cut.

// The most markers the pass keeps track of; a line with more is handed to the
// rules from a cut before the next one. A table like MARKER_RULES takes at most
// this many (L1).
constexpr std::size_t MAX_SITES = MARKER_RULES.size() * MAX_REPLACEMENTS;

// A table of rules with what the pass needs to know about it.
struct RuleTable {
    std::string_view word;
    std::span<const MarkerRule> rules;
    std::size_t anchor;  // choose_anchor(word)
};

static_assert(one_pass_holds_for(MARKER_WORD, MARKER_RULES), "the one-pass clean-up relies on the shape of the rules");
constexpr RuleTable MARKER_TABLE{MARKER_WORD, MARKER_RULES, choose_anchor(MARKER_WORD)};

// A rule whose mark is a byte of the word and whose replacement is not its
// mark: with it, "thumbtthumb humb x" becomes "()x" by the rules in turn
// ("thumb " deleted twice, then "thumb"), but "<humb x" by the pass, which
// takes "thumbt" first and so never sees the "t" that lets "thumb humb" join.
// The guard refuses such a table (it fails T2 and T4).
constexpr std::array<MarkerRule, 7> MARK_NOT_KEPT{{
    {"thumb ", ""},
    {"thumb<", "<"},
    {"thumb]", "]"},
    {"thumb(", "("},
    {"thumb.", "."},
    {"thumbt", "<"},
    {"thumb", "()"},
}};
static_assert(!one_pass_holds_for(MARKER_WORD, MARK_NOT_KEPT), "the guard must refuse a rule that changes its mark");

struct MarkerSite {
    std::size_t position;
    std::size_t rule;
};

// The index in table.rules of the rule that takes the marker at `at`: the
// first whose pattern matches there (the word alone matches, T2).
std::size_t rule_for_marker(const RuleTable& table, const char* text, std::size_t at, std::size_t length) {
    const std::string_view rest(text + at, length - at);
    std::size_t rule = 0;
    while (rule + 1 < table.rules.size() && !rest.starts_with(table.rules[rule].pattern)) {
        ++rule;
    }
    return rule;
}

// The latest position at or before `at` that is the start of the line or
// follows an inert byte (see above), where the line may be cut.
std::size_t cut_before(const RuleTable& table, const char* text, std::size_t at) {
    bool inert[256];
    for (int byte = 0; byte < 256; ++byte) {
        inert[byte] = table.word.find(static_cast<char>(byte)) == std::string_view::npos;
    }
    for (const MarkerRule& rule : table.rules) {
        if (rule.replacement.empty() && rule.pattern.size() > table.word.size()) {
            inert[static_cast<unsigned char>(rule.pattern.back())] = false;
        }
    }
    while (at > 0 && !inert[static_cast<unsigned char>(text[at - 1])]) {
        --at;
    }
    return at;
}

// Cleans the line whose first marker is at `first`: in one pass as far as
// L1-L3 hold, and with the rules in turn from a cut before the first marker
// where they fail.
void clean_markers(Line& line, const RuleTable& table, std::size_t first) {
    MarkerSite sites[MAX_SITES];
    int per_rule[MAX_ONE_PASS_RULES] = {};
    std::size_t site_count = 0;
    char* const text = line.bytes;
    const std::size_t length = line.length;
    const std::size_t word_size = table.word.size();
    const std::string_view word_head = table.word.substr(0, word_size - 1);  // "thum"
    std::size_t cut = length;    // the pass cleans [0, cut), the rules [cut, length)
    std::size_t region_end = 0;  // where the text replaced for the last marker ends
    int last_output = -1;        // the last byte of the output so far (-1: none yet)
    for (std::size_t at = first; at != NOT_FOUND;
         at = find_pattern(text, at + word_size, length, table.word, table.anchor)) {
        const std::size_t rule = rule_for_marker(table, text, at, length);
        const MarkerRule& chosen = table.rules[rule];
        if (at > region_end) {
            last_output = static_cast<unsigned char>(text[at - 1]);
        }
        const bool adjacent = site_count > 0 && at == sites[site_count - 1].position + word_size;  // L2
        const bool joins = chosen.replacement.empty() && last_output >= 0 &&
                           word_head.find(static_cast<char>(last_output)) != std::string_view::npos;  // L3
        if (per_rule[rule] == MAX_REPLACEMENTS || adjacent || joins || site_count == MAX_SITES) {
            cut = cut_before(table, text, at);
            break;
        }
        ++per_rule[rule];
        if (!chosen.replacement.empty()) {
            last_output = static_cast<unsigned char>(chosen.replacement.back());
        }
        sites[site_count++] = {at, rule};
        region_end = at + chosen.pattern.size();
    }
    std::size_t end = length;  // where the cleaned text behind the last site ends
    if (cut < length) {
        while (site_count > 0 && sites[site_count - 1].position >= cut) {
            --site_count;
            --per_rule[sites[site_count].rule];
        }
        Line rest{text + cut, length - cut};
        for (std::size_t rule = 0; rule < table.rules.size(); ++rule) {
            // A rule whose pattern ends in a byte the rest lacks has nothing
            // to do: behind a run of "thumb|" or "thumbthumb<", most rules
            // learn so at the speed of memchr instead of searching through a
            // marker every few bytes.
            const MarkerRule& each = table.rules[rule];
            if (per_rule[rule] < MAX_REPLACEMENTS &&
                std::memchr(rest.bytes, each.pattern.back(), rest.length) != nullptr) {
                replace_all_bounded(rest, each.replacement, each.pattern, MAX_REPLACEMENTS - per_rule[rule]);
            }
        }
        end = cut + rest.length;
    }
    // Apply the pass: move the kept text down over what the replacements free.
    std::size_t kept = std::min(first, cut);  // the text before it stays as it is
    std::size_t next = kept;
    for (std::size_t i = 0; i < site_count; ++i) {
        const MarkerRule& rule = table.rules[sites[i].rule];
        std::memmove(text + kept, text + next, sites[i].position - next);
        kept += sites[i].position - next;
        if (!rule.replacement.empty()) {
            std::memcpy(text + kept, rule.replacement.data(), rule.replacement.size());
            kept += rule.replacement.size();
        }
        next = sites[i].position + rule.pattern.size();
    }
    std::memmove(text + kept, text + next, end - next);
    line.length = kept + (end - next);
}

void clean_with_table(Line& line, const RuleTable& table) {
    const std::size_t first = find_pattern(line.bytes, 0, line.length, table.word, table.anchor);
    if (first == NOT_FOUND) {
        return;  // the common case: one search, nothing changes
    }
    clean_markers(line, table, first);
}

}  // namespace

void replace_all_bounded(Line& subject, std::string_view replacement, std::string_view pattern, int limit) {
    assert(replacement.size() <= pattern.size());
    if (subject.length == 0 || pattern.empty() || limit == 0) {
        return;
    }
    char* const text = subject.bytes;
    const std::size_t length = subject.length;
    const std::size_t anchor = choose_anchor(pattern);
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
        if (!replacement.empty()) {  // an empty view may have no data at all
            std::memcpy(text + next, replacement.data(), replacement.size());
        }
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
    clean_with_table(line, MARKER_TABLE);
}

void clean_text_line_with(Line& line, std::string_view word, std::span<const MarkerRule> rules) {
    if (!one_pass_holds_for(word, rules)) {
        for (const MarkerRule& rule : rules) {
            replace_all_bounded(line, rule.replacement, rule.pattern, MAX_REPLACEMENTS);
        }
        return;
    }
    clean_with_table(line, RuleTable{word, rules, choose_anchor(word)});
}
