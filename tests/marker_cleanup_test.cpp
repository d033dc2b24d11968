// Tests of the marker word clean-up: fixed cases, and the fast routine against
// the plain find-from-0-and-replace one on seeded random lines.

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hard_line.hpp"
#include "line_helpers.hpp"
#include "marker_pieces.hpp"
#include "record_filter/marker_cleanup.hpp"
#include "record_filter/marker_cleanup_internal.hpp"
#include "reference_filter.hpp"
#include "scratch_files.hpp"

using namespace std::string_literals;

namespace wiki_filter {
namespace {

std::string repeated(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

struct CleanCase {
    const char* label;
    std::string line;
    std::string want;
};

TEST(CleanTextLine, AppliesTheRulesInOrder) {
    const CleanCase cases[] = {
        {"empty line", "", ""},
        {"no marker", "A cat sat on the mat.", "A cat sat on the mat."},
        {"only 'thumb ' empties the line", "thumb ", ""},
        {"image link: '|' follows, so rule 6", "[[a.jpg|thumb|A cat]]", "[[a.jpg|()|A cat]]"},
        {"plain substring, no word boundaries", "thumbnail", "()nail"},
        {"case-sensitive", "Thumb THUMB", "Thumb THUMB"},
        {"before '.'", "see thumb. end", "see . end"},
        {"before '<'", "thumb<ref>", "<ref>"},
        {"before ']'", "[[x|thumb]]", "[[x|]]"},
        {"before '('", "thumb(1)", "(1)"},
        {"rule 1 first: the space goes, rule 2 sees nothing", "thumb <", "<"},
        {"at the end of the line", "a thumb", "a ()"},
        {"a deletion brings a new match together", "ththumb umb x", "x"},
        {"rule 1 leaves 'thumb.' for rule 5", "thumb thumb.", "."},
        {"rule 1 deletion builds 'thumb<' for rule 2", "ththumb umb<", "<"},
        {"rule 2 replacement completes another 'thumb<'", "thumbthumb<", "<"},
        {"rule 5 builds a word that rule 6 turns into ()", "ththumb.umb", "th.umb"},
        {"rule 6 output is never matched again", "thumbthumb", "()()"},
        {"bytes 0x80-0xFF pass", "\xc3\xa9thumb \xe2\x80\x94", "\xc3\xa9\xe2\x80\x94"},
        {"101 x 'thumb ': 100 deleted, the last turned into '() '", repeated("thumb ", 101), "() "},
        {"150 x 'thumb|': rule 6 stops after 100", repeated("thumb|", 150),
         repeated("()|", 100) + repeated("thumb|", 50)},
        {"the limit counts per rule", repeated("thumb ", 100) + repeated("thumb.", 100) + "thumb",
         repeated(".", 100) + "()"},
        {"brought-together matches count towards the limit", repeated("th", 101) + repeated("umb ", 101), "() "},
        {"adjacent markers behind markers apart", "[[a|thumb|b]] x thumbthumb< y", "[[a|()|b]] x < y"},
        {"adjacent markers right behind a kept mark", "thumb<thumbthumb<", "<<"},
        {"a deletion before adjacent markers", "x. thumb thumbthumb.", "x. ."},
        {"a deletion that joins, with markers before it", "th thumb ththumb umb", "th ()"},
        {"the limits count the markers on both sides of adjacent ones",
         repeated("thumb<", 60) + "thumbthumb<" + repeated("thumb<", 60), repeated("<", 99) + repeated("()<", 22)},
    };
    for (const CleanCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cleaned(c.line), c.want);
        std::string literal = c.line;
        reference::clean_text_line(literal);
        EXPECT_EQ(literal, c.want) << "the reference disagrees";
    }
}

// Each rule's limit on both ways of the clean-up: the rule's marker 99, 100
// and 101 times, alone and behind MAX_REPLACEMENTS markers of each rule before
// it, cleaned by clean_text_line (in one pass up to the limit, by the rules
// in turn past it) and by the rules in turn over the whole line, against the
// reference. Made from MARKER_RULES, so that a rule added there is held too.
TEST(CleanTextLine, HoldsEachRulesLimitOnBothWays) {
    const std::vector<MarkerRule> rules(MARKER_RULES.begin(), MARKER_RULES.end());
    for (std::size_t k = 0; k < MARKER_RULES.size(); ++k) {
        std::string earlier;
        for (std::size_t j = 0; j < k; ++j) {
            earlier += repeated(rule_marker(MARKER_RULES[j]), MAX_REPLACEMENTS);
        }
        for (int times : {MAX_REPLACEMENTS - 1, MAX_REPLACEMENTS, MAX_REPLACEMENTS + 1}) {
            for (const std::string& before : {std::string(), earlier}) {
                if (k == 0 && !before.empty()) {
                    continue;
                }
                const std::string line = before + repeated(rule_marker(MARKER_RULES[k]), times);
                SCOPED_TRACE("rule " + std::to_string(k + 1) + " (\"" + escaped(MARKER_RULES[k].pattern) + "\"), " +
                             std::to_string(times) + " markers" +
                             (before.empty() ? " alone" : " behind the earlier rules'"));
                std::string want = line;
                reference::clean_text_line(want);
                CleanupPath path = CleanupPath::no_marker;
                EXPECT_EQ(cleaned_with(line, MARKER_WORD, rules, &path), want);
                EXPECT_EQ(path, times <= MAX_REPLACEMENTS ? CleanupPath::one_pass : CleanupPath::rules_in_turn);
                EXPECT_EQ(cleaned(line), want);
                EXPECT_EQ(cleaned_in_turn(line), want);
            }
        }
    }
}

struct PathCase {
    const char* label;
    std::string line;
    CleanupPath path;
};

// Which way the clean-up takes: the one pass wherever it is exact, the rules
// in turn only where a line breaks one of its conditions. A row of each kind
// fails when a check of the pass is dropped (wrong output) or made stricter
// than it need be (a line that the pass could take goes to the rules).
TEST(CleanTextLine, TakesTheOnePassWhereverItIsExact) {
    const PathCase cases[] = {
        {"no marker word", "A cat sat on the mat.", CleanupPath::no_marker},
        {"markers apart", "[[a.jpg|thumb|A cat]] thumb. thumb (see thumb<ref>)", CleanupPath::one_pass},
        {"a deleted marker at the start of the line", "thumb x", CleanupPath::one_pass},
        {"a kept marker right behind the start of the word", "a ththumb| b", CleanupPath::one_pass},
        {"a deleted marker right behind the word's last byte", "bthumb x", CleanupPath::one_pass},
        {"a deleted marker right behind a kept mark", "thumb<thumb x", CleanupPath::one_pass},
        {"a deleted marker right behind a deleted one", "x thumb thumb y", CleanupPath::one_pass},
        {"100 markers of one rule", repeated("thumb ", 100) + repeated("thumb|", 100), CleanupPath::one_pass},
        {"100 markers of each rule, apart: the most the pass takes",
         repeated("thumb x", 100) + repeated("thumb<x", 100) + repeated("thumb]x", 100) + repeated("thumb(x", 100) +
             repeated("thumb.x", 100) + repeated("thumb|x", 100),
         CleanupPath::one_pass},
        {"101 markers of one rule", repeated("thumb ", 101), CleanupPath::rules_in_turn},
        {"a marker right where the word before ends", "thumbthumb<", CleanupPath::rules_in_turn},
        {"a deletion that brings a marker together", "ththumb umb x", CleanupPath::rules_in_turn},
    };
    const std::vector<MarkerRule> rules(MARKER_RULES.begin(), MARKER_RULES.end());
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.label);
        CleanupPath path = CleanupPath::no_marker;
        std::string got = cleaned_with(c.line, MARKER_WORD, rules, &path);
        EXPECT_EQ(path, c.path);
        std::string want = c.line;
        reference::clean_text_line(want);
        EXPECT_EQ(got, want);
        EXPECT_EQ(cleaned(c.line), want);
    }
}

TEST(CleanTextLine, TheRulesStartBehindTheLastByteThatCannotJoin) {
    struct {
        const char* label;
        std::string line;
        std::size_t first;
        std::size_t start;
    } const cases[] = {
        {"a byte that is not the word's right before", "x.thumb", 2, 2},
        {"bytes of the word before it are taken along", "a ththumb", 4, 2},
        {"the word's last byte too", "a bthumb", 3, 2},
        {"up to the start of the line", "thuthumb", 3, 0},
        {"the first marker at the start", "thumb", 0, 0},
        {"a mark is not a byte of the word", "thumb.thumb", 6, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(rules_start(c.line, MARKER_WORD, c.first), c.start);
    }
}

// The rules of a table one after another, by the literal algorithm.
std::string cleaned_plainly(std::string line, std::span<const MarkerRule> rules) {
    for (const MarkerRule& rule : rules) {
        reference::replace_all_bounded(line, std::string(rule.replacement), std::string(rule.pattern),
                                       MAX_REPLACEMENTS);
    }
    return line;
}

// The pass keeps its markers in an array on the stack: a table of as many
// rules as it takes, each with as many markers as its limit allows, fills it.
TEST(CleanTextLine, TheOnePassTakesEveryMarkerOfTheWidestTable) {
    const std::vector<MarkerRule> rules = {{"thumb ", ""},  {"thumb<", "<"}, {"thumb]", "]"}, {"thumb(", "("},
                                           {"thumb.", "."}, {"thumb!", ""},  {"thumb;", ";"}, {"thumb", "()"}};
    ASSERT_EQ(rules.size(), MAX_ONE_PASS_RULES);
    std::string line;
    for (const MarkerRule& rule : rules) {
        line += repeated(std::string(rule.pattern) + (rule.pattern == MARKER_WORD ? "|x" : "x"), MAX_REPLACEMENTS);
    }
    CleanupPath path = CleanupPath::no_marker;
    const std::string got = cleaned_with(line, MARKER_WORD, rules, &path);
    EXPECT_EQ(path, CleanupPath::one_pass);
    EXPECT_EQ(got, cleaned_plainly(line, rules));
}

struct GuardCase {
    const char* label;
    std::string_view word;
    std::vector<MarkerRule> rules;
    bool accepted;
};

TEST(OnePassGuard, AcceptsTheTableAndRefusesEveryShapeThePassCannotTake) {
    const GuardCase cases[] = {
        {"a rule that replaces its mark by another byte", "thumb", {{"thumbt", "<"}, {"thumb", "()"}}, false},
        {"a mark that is a byte of the word, kept", "thumb", {{"thumbt", "t"}, {"thumb", "()"}}, false},
        {"a mark that is a byte of the word, deleted", "thumb", {{"thumbm", ""}, {"thumb", "()"}}, false},
        {"a replacement that is not the mark", "thumb", {{"thumb<", "("}, {"thumb", "()"}}, false},
        {"a replacement holding a byte of the word", "thumb", {{"thumb", "(t)"}}, false},
        {"a replacement longer than the word", "ab", {{"ab", "()()"}}, false},
        {"a pattern of two bytes more than the word", "thumb", {{"thumb. ", ""}, {"thumb", "()"}}, false},
        {"a pattern without the word", "thumb", {{"thum", ""}, {"thumb", "()"}}, false},
        {"no rule for the word alone", "thumb", {{"thumb ", ""}, {"thumb<", "<"}}, false},
        {"a word whose occurrences overlap", "abab", {{"abab", ""}}, false},
        {"an empty word", "", {{"", ""}}, false},
        {"more rules than the pass counts", "ab", std::vector<MarkerRule>(MAX_ONE_PASS_RULES + 1, {"ab", ""}), false},
        {"marks deleted and kept, the word rule first",
         "thumb",
         {{"thumb", "x"}, {"thumb!", ""}, {"thumb;", ";"}},
         true},
        {"a word of one byte", "q", {{"q ", ""}, {"q", ""}}, true},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(one_pass_holds_for(c.word, c.rules), c.accepted);
    }
}

// A random table over a small word: patterns, marks and replacements drawn
// so that about half the tables pass the guard and the rest fail it in
// every way it checks. No replacement is longer than its pattern.
std::vector<MarkerRule> random_table(std::mt19937& random, std::string_view word) {
    static const std::string_view marks[] = {" ", "<", ".", "x", "(", "t", "b", "a"};
    static const std::string_view others[] = {"", "()", "x", "(", "t", "ab", "<"};
    std::vector<MarkerRule> rules;
    const std::size_t count = 1 + random() % 6;
    static std::deque<std::string> storage;  // the patterns' bytes, which stay where they are
    for (std::size_t i = 0; i < count; ++i) {
        if (random() % 4 == 0) {
            rules.push_back({word, others[random() % 4].substr(0, word.size())});
            continue;
        }
        const std::string_view mark = marks[random() % std::size(marks)];
        storage.push_back(std::string(word) + std::string(mark));
        std::string_view replacement = random() % 2 == 0 ? std::string_view() : mark;
        if (random() % 8 == 0) {
            replacement = others[random() % std::size(others)];
        }
        rules.push_back({storage.back(), replacement.substr(0, std::min(replacement.size(), word.size() + 1))});
    }
    if (random() % 8 != 0) {
        rules.push_back({word, others[random() % 3].substr(0, word.size())});
    }
    return rules;
}

// A random line for a table: its word, parts of it, its patterns, marks and
// replacements, other bytes, and now and then a long run of one pattern so
// that the limit is reached.
std::string random_line_for(std::mt19937& random, std::string_view word, std::span<const MarkerRule> rules) {
    std::vector<std::string> pieces = {std::string(word), " ", "<", ".", "x", "(", ")", "|", "t", "b", "a"};
    for (std::size_t size = 1; size < word.size(); ++size) {
        pieces.emplace_back(word.substr(0, size));
        pieces.emplace_back(word.substr(word.size() - size));
    }
    for (const MarkerRule& rule : rules) {
        pieces.emplace_back(rule.pattern);
        pieces.emplace_back(rule.replacement);
    }
    std::string line;
    for (int n = static_cast<int>(random() % 120); n > 0; --n) {
        if (random() % 60 == 0) {
            line += repeated(rules[random() % rules.size()].pattern, 90 + static_cast<int>(random() % 30));
        } else {
            line += pieces[random() % pieces.size()];
        }
    }
    return line;
}

// The static_assert in marker_cleanup.cpp trusts the guard with the program's
// table; this checks that trust on every table it accepts, against the rules
// in turn: hundreds of tables of each kind, each on random lines.
TEST(OnePassGuard, EveryTableItAcceptsCleansAsTheRulesInTurn) {
    static const std::string_view words[] = {"thumb", "ab", "abc", "aab", "aba", "q"};
    int accepted = 0;
    int refused = 0;
    for (std::uint32_t seed = 1; seed <= 1500; ++seed) {
        std::mt19937 random(seed);
        const std::string_view word = words[random() % std::size(words)];
        const std::vector<MarkerRule> rules = random_table(random, word);
        (one_pass_holds_for(word, rules) ? accepted : refused) += 1;
        for (int n = 0; n < 16; ++n) {
            const std::string line = random_line_for(random, word, rules);
            const std::string want = cleaned_plainly(line, rules);
            std::string table;
            for (const MarkerRule& rule : rules) {
                table += "{\"" + escaped(rule.pattern) + "\", \"" + escaped(rule.replacement) + "\"} ";
            }
            ASSERT_EQ(cleaned_with(line, word, rules), want) << "seed " << seed << ", word \"" << word << "\", table "
                                                             << table << "line \"" << escaped(line) << "\"";
        }
    }
    // Both kinds in good numbers, or the test proves little.
    EXPECT_GT(accepted, 400);
    EXPECT_GT(refused, 400);
}

struct ReplaceCase {
    const char* label;
    std::string subject;
    std::string replacement;
    std::string pattern;
    int limit;
    std::string want;
};

TEST(ReplaceAllBounded, RestartsAtTheStartAndStopsAtTheLimit) {
    const ReplaceCase cases[] = {
        {"empty subject", "", "", "ab", 5, ""},
        {"limit 0 changes nothing", "abab", "", "ab", 0, "abab"},
        {"limit 1 replaces the first only", "xabyab", "-", "ab", 1, "x-yab"},
        {"a negative limit sets no bound", repeated("ab", 300), "", "ab", -1, ""},
        {"overlapping candidates: the leftmost wins", "aaa", "b", "aa", 5, "ba"},
        {"the replacement completes the next match", "aabbb", "b", "abb", 10, "b"},
        {"a match across the prefix and the replacement", "xxyy", "y", "xy", 10, "yy"},
        {"nested: 'aabb' shrinks from the middle", "aaabbb", "", "ab", 10, ""},
        {"same-length replacement, bounded", "abab", "ba", "ab", 3, "bbaa"},
        {"pattern longer than the subject", "ab", "", "abc", 5, "ab"},
        {"pattern is the whole subject", "abc", "z", "abc", 5, "z"},
        {"NUL bytes are ordinary bytes", "a\0b\0b"s, "", "\0b"s, 5, "a"},
    };
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(replaced(c.subject, c.replacement, c.pattern, c.limit), c.want);
        std::string literal = c.subject;
        reference::replace_all_bounded(literal, c.replacement, c.pattern, c.limit);
        EXPECT_EQ(literal, c.want) << "the reference disagrees";
    }
}

// Random lines: odd seeds build them from pieces that make matches,
// near-misses and text brought together likely (every rule's marker, mark
// and near-misses, marker_pieces.hpp); even seeds from words and markers set
// apart, as in real articles, with now and then a run of about a hundred
// markers of one rule.
std::string random_line(std::mt19937& random) {
    static const std::vector<std::string> fragments = [] {
        std::vector<std::string> all = marker_pieces();
        for (const char* other : {"thumb", "thu", "th", "umb", "mb", "b", " ", "t", "x", "\xe9", "thumbthumb"}) {
            all.emplace_back(other);
        }
        return all;
    }();
    static const std::vector<std::string> words = [] {
        std::vector<std::string> all = {"[[File:a.jpg|thumb|A cap]]",
                                        "thumbnail",
                                        " the ",
                                        " cat ",
                                        "mb",
                                        "x",
                                        "|",
                                        " ",
                                        ".",
                                        "<ref>",
                                        "]]",
                                        "(",
                                        " ",
                                        " and ",
                                        " a ",
                                        " of ",
                                        "thumb,"};
        for (const MarkerRule& rule : MARKER_RULES) {
            all.push_back(rule_marker(rule));
        }
        return all;
    }();
    bool realistic = random() % 2 == 0;
    std::string line;
    for (int n = static_cast<int>(random() % (realistic ? 700 : 400)); n > 0; --n) {
        if (realistic && random() % 500 == 0) {
            const int times = 95 + static_cast<int>(random() % 12);
            line += repeated(rule_marker(MARKER_RULES[random() % MARKER_RULES.size()]), times);
        } else {
            line += realistic ? words[random() % words.size()] : fragments[random() % fragments.size()];
        }
    }
    return line;
}

TEST(CleanTextLine, MatchesTheLiteralAlgorithmOnRandomLines) {
    for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
        std::mt19937 random(seed);
        std::string line = random_line(random);
        std::string want = line;
        reference::clean_text_line(want);
        ASSERT_EQ(cleaned(line), want) << "seed " << seed << ", line \"" << escaped(line) << "\"";
    }
}

// The lines of the benchmark's "hard" workload, small: near-misses, then a
// family of markers that the one pass cannot take (each family of
// hard_line_families(), made from the rules), repeated below, at and above
// the limit, with markers the pass can take before and after it.
TEST(CleanTextLine, MatchesTheLiteralAlgorithmOnHardLines) {
    const std::string prefixes[] = {"", "thuxb thum thu ", repeated("thuxb thum thu ", 40), "a thumb| b thumb. c ",
                                    "th"};
    std::vector<std::string> families = hard_line_families();
    families.emplace_back("thumb thumb.");  // a deletion that leaves the next marker to a later rule
    for (const std::string& family : families) {
        for (const std::string& prefix : prefixes) {
            for (int times : {1, 2, 49, 50, 51, 99, 100, 101, 150}) {
                for (const char* suffix : {"", " end thumb<", " thumb"}) {
                    const std::string line = prefix + repeated(family, times) + suffix;
                    std::string want = line;
                    reference::clean_text_line(want);
                    ASSERT_EQ(cleaned(line), want) << "\"" << escaped(prefix) << "\" + " << times << " x \""
                                                   << escaped(family) << "\" + \"" << escaped(suffix) << "\"";
                }
            }
        }
    }
}

// Random patterns, replacements and limits. A replacement longer than its
// pattern cannot be made in place: the call must refuse it and change nothing
// wherever the rule would make a replacement, and succeed where it would not.
TEST(ReplaceAllBounded, MatchesTheLiteralAlgorithmOnRandomSubjects) {
    static const char* const patterns[] = {"ab", "aab", "aba", "abab", "b", "abc"};
    for (std::uint32_t seed = 1; seed <= 4000; ++seed) {
        std::mt19937 random(seed);
        std::string pattern = patterns[random() % std::size(patterns)];
        std::string replacement;
        for (std::size_t n = random() % (pattern.size() + 3); n > 0; --n) {
            replacement += "abc"[random() % 3];
        }
        int limit = static_cast<int>(random() % 12) - 1;
        if (limit < 0 && replacement.size() == pattern.size()) {
            replacement.pop_back();  // without a bound, only a shrinking replacement ends
        }
        std::string subject;
        for (int n = static_cast<int>(random() % 40); n > 0; --n) {
            subject += "abc"[random() % 3];
        }
        const std::string context = "seed " + std::to_string(seed) + ": \"" + subject + "\" \"" + pattern + "\" -> \"" +
                                    replacement + "\" limit " + std::to_string(limit);
        bool done = false;
        const std::string got = replaced(subject, replacement, pattern, limit, &done);
        if (replacement.size() > pattern.size()) {
            const bool would_replace = limit != 0 && subject.find(pattern) != std::string::npos;
            ASSERT_EQ(done, !would_replace) << context;
            ASSERT_EQ(got, subject) << context;
            continue;
        }
        std::string want = subject;
        reference::replace_all_bounded(want, replacement, pattern, limit);
        ASSERT_TRUE(done) << context;
        ASSERT_EQ(got, want) << context;
    }
}

TEST(ReplaceAllBounded, RefusesToLengthenTheLine) {
    // An exactly sized heap copy, so that AddressSanitizer sees a write past it.
    const std::string_view text = "a thumb b";
    std::vector<char> bytes(text.begin(), text.end());
    Line line{bytes.data(), bytes.size()};
    EXPECT_FALSE(replace_all_bounded(line, "(thumbnail)", "thumb", 100));
    EXPECT_EQ(as_view(line), text);
    EXPECT_TRUE(replace_all_bounded(line, "(thumbnail)", "absent", 100));
    EXPECT_TRUE(replace_all_bounded(line, "(thumbnail)", "thumb", 0));
    EXPECT_EQ(as_view(line), text);
}

}  // namespace
}  // namespace wiki_filter
