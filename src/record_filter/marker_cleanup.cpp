// File: marker_cleanup.cpp
//
// clean_text_line cleans a line in a single pass over its markers (see "The
// one-pass clean-up" below) where the line allows, and by applying the rules
// one by one through replace_all_bounded where it does not.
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
// match. Since the replacement is no longer than its pattern (a longer one is
// refused before anything moves), the rest never runs into the prefix.

#include "record_filter/marker_cleanup.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "record_filter/marker_cleanup_internal.hpp"
#include "record_filter/marker_search/marker_search.hpp"

namespace wiki_filter {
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
// search through the line and one pass of moves instead of one of each per
// rule. It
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
//      other than its last ("t", "h", "u", "m").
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
//     line). So rule k's pattern matches there exactly where rule k was the
//     first to match in the original: it is one of rule k's own markers.
//   - Otherwise the word spans a place where a marker was deleted, with some
//     of its bytes before that place (take the leftmost such place): the
//     byte before the place ends a proper prefix of the word, so it is one of
//     "t", "h", "u", "m". Going left from the place over the markers that
//     stand right next to each other and are all deleted, the byte reached is
//     the last of a u, which never changes and which L3 checked at the
//     leftmost of those markers (it stands right behind that u); or the last
//     byte of a marker that is not deleted, which is a mark kept in place
//     (T4; a marker of the word alone is never right before another, L2), not
//     a byte of the word (T2); or the start of the line. So this cannot
//     happen.
// Rule k thus finds its own markers and nothing else, replaces them from left
// to right, all of them (L1), and stops; after it, the claim holds for rule
// k + 1. After the last rule, every marker is replaced, as in the pass.
//
// L3 looks at the byte before the marker in the original line: where that
// byte is the last of the marker before (the u between them is empty), it is
// a mark (T2, L2), never a byte of the word, so the check passes, as it must.
//
// Where a line fails L1-L3, the rules run in turn from rules_start(): behind
// a byte c before the first marker that is not a byte of the word. A match of
// any rule that held c would hold it as its last byte, its mark (T2), and so
// lie wholly in the text before c; but that text holds no occurrence of the
// word at first, and no replacement changes it as long as no match reaches
// into it. So none ever does, and each rule replaces in the rest exactly what
// it would replace in the whole line, up to the same limit.

// A table of rules with what the pass needs to know about it.
struct RuleTable {
    std::string_view word;
    std::span<const MarkerRule> rules;
    std::size_t anchor;  // choose_anchor(word)
};

static_assert(one_pass_holds_for(MARKER_WORD, MARKER_RULES), "the one-pass clean-up relies on the shape of the rules");
constexpr RuleTable MARKER_TABLE{MARKER_WORD, MARKER_RULES, choose_anchor(MARKER_WORD)};

struct MarkerSite {
    std::size_t position;
    std::size_t rule;
};

// The most markers the pass can take: MAX_REPLACEMENTS for each rule (L1).
constexpr std::size_t MAX_SITES = MAX_ONE_PASS_RULES * MAX_REPLACEMENTS;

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

// Cleans the line whose first marker is at `first` in one pass, if L1-L3
// hold for every marker; returns false, with the line unchanged, if not.
bool clean_in_one_pass(Line& line, const RuleTable& table, std::size_t first) {
    MarkerSite sites[MAX_SITES];
    int per_rule[MAX_ONE_PASS_RULES] = {};
    std::size_t site_count = 0;
    char* const text = line.bytes;
    const std::size_t length = line.length;
    const std::size_t word_size = table.word.size();
    const std::string_view word_head = table.word.substr(0, word_size - 1);  // "thum"
    for (std::size_t at = first; at != NOT_FOUND;
         at = find_pattern(text, at + word_size, length, table.word, table.anchor)) {
        const std::size_t rule = rule_for_marker(table, text, at, length);
        const bool over_the_limit = per_rule[rule] == MAX_REPLACEMENTS;                            // L1
        const bool adjacent = site_count > 0 && at == sites[site_count - 1].position + word_size;  // L2
        const bool joins = table.rules[rule].replacement.empty() && at > 0 &&
                           word_head.find(text[at - 1]) != std::string_view::npos;  // L3
        // L1 keeps the count within MAX_SITES; checked all the same, as an
        // array on the stack gives no second chance.
        if (over_the_limit || adjacent || joins || site_count == std::size(sites)) {
            return false;
        }
        ++per_rule[rule];
        sites[site_count++] = {at, rule};
    }
    // Move the kept text down over what the replacements free.
    std::size_t kept = first;  // the text before it stays as it is
    std::size_t next = first;
    for (std::size_t i = 0; i < site_count; ++i) {
        const MarkerRule& rule = table.rules[sites[i].rule];
        std::memmove(text + kept, text + next, sites[i].position - next);
        kept += sites[i].position - next;
        if (!rule.replacement.empty()) {  // an empty view may have no data at all
            std::memcpy(text + kept, rule.replacement.data(), rule.replacement.size());
            kept += rule.replacement.size();
        }
        next = sites[i].position + rule.pattern.size();
    }
    std::memmove(text + kept, text + next, length - next);
    line.length = kept + (length - next);
    return true;
}

CleanupPath clean_with_table(Line& line, const RuleTable& table) {
    const std::size_t first = find_pattern(line.bytes, 0, line.length, table.word, table.anchor);
    if (first == NOT_FOUND) {
        return CleanupPath::no_marker;  // the common case: one search, nothing changes
    }
    if (clean_in_one_pass(line, table, first)) {
        return CleanupPath::one_pass;
    }
    const std::size_t start = rules_start(as_view(line), table.word, first);
    Line rest{line.bytes + start, line.length - start};
    clean_with_rules_in_turn(rest, table.rules);
    line.length = start + rest.length;
    return CleanupPath::rules_in_turn;
}

}  // namespace

bool replace_all_bounded(Line& subject, std::string_view replacement, std::string_view pattern, int limit) {
    if (subject.length == 0 || pattern.empty() || limit == 0) {
        return true;
    }
    char* const text = subject.bytes;
    const std::size_t length = subject.length;
    // A subject without the pattern's last byte holds no occurrence: one
    // memchr, far cheaper than the search, tells. For the marker rules that
    // byte is the mark ("<", "]", ...), which the runs of other markers that
    // send a line to the rules in turn lack: without this, every rule
    // searched the whole run, and the benchmark's hard lines cost far more
    // than the same bytes without the marker (tests/speed_guard.sh holds it).
    if (std::memchr(text, pattern.back(), length) == nullptr) {
        return true;
    }
    const std::size_t anchor = choose_anchor(pattern);
    std::size_t match = find_pattern(text, 0, length, pattern, anchor);
    if (match == NOT_FOUND) {
        return true;
    }
    if (replacement.size() > pattern.size()) {
        return false;  // the line would have to grow, and it has no room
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
    return true;
}

void clean_with_rules_in_turn(Line& line, std::span<const MarkerRule> rules) {
    for (const MarkerRule& rule : rules) {
        (void)replace_all_bounded(line, rule.replacement, rule.pattern, MAX_REPLACEMENTS);
    }
}

void clean_text_line(Line& line) {
    (void)clean_with_table(line, MARKER_TABLE);
}

CleanupPath clean_text_line_with(Line& line, std::string_view word, std::span<const MarkerRule> rules) {
    if (!one_pass_holds_for(word, rules)) {
        clean_with_rules_in_turn(line, rules);
        return CleanupPath::rules_in_turn;
    }
    return clean_with_table(line, RuleTable{word, rules, choose_anchor(word)});
}

}  // namespace wiki_filter
