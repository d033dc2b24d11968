// Tests of the marker word clean-up: fixed cases, and the fast routine against
// the plain find-from-0-and-replace one on seeded random lines.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "record_filter/marker_cleanup.hpp"
#include "reference/reference_filter.hpp"
#include "scratch_files.hpp"

using namespace std::string_literals;

namespace {

std::string cleaned(std::string text) {
    Line line{text.data(), text.size()};
    clean_text_line(line);
    return text.substr(0, line.length);
}

std::string replaced(std::string text, std::string_view replacement, std::string_view pattern, int limit) {
    Line line{text.data(), text.size()};
    replace_all_bounded(line, replacement, pattern, limit);
    return text.substr(0, line.length);
}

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

TEST(CleanTextLine, AppliesTheSixRulesInOrder) {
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
    };
    for (const CleanCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cleaned(c.line), c.want);
        std::string literal = c.line;
        reference::clean_text_line(literal);
        EXPECT_EQ(literal, c.want) << "the reference disagrees";
    }
}

TEST(CleanTextLine, EveryRulePatternStartsWithTheMarkerWord) {
    // clean_text_line skips lines without the marker word; that is exact only
    // while every pattern holds it.
    for (const MarkerRule& rule : MARKER_RULES) {
        EXPECT_EQ(rule.pattern.substr(0, MARKER_WORD.size()), MARKER_WORD) << rule.pattern;
    }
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

// Random lines: odd seeds build them from fragments that make matches,
// near-misses and text brought together likely; even seeds from words and
// markers set apart, as in real articles, with now and then more than a
// hundred markers of one kind.
std::string random_line(std::mt19937& random) {
    static const char* const fragments[] = {"thumb", "thu", "th", "umb", "mb", "b",    " ",     "<",     "]",
                                            "(",     ".",   "|",  "t",   "x",  "\xe9", "Thumb", "thumb "};
    static const char* const words[] = {"[[File:a.jpg|thumb|A cap]]",
                                        "thumb ",
                                        "thumb.",
                                        "thumb<",
                                        "thumb]",
                                        "thumb(",
                                        "thumb,",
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
                                        " of "};
    bool realistic = random() % 2 == 0;
    std::string line;
    for (int n = static_cast<int>(random() % (realistic ? 700 : 400)); n > 0; --n) {
        line += realistic ? words[random() % std::size(words)] : fragments[random() % std::size(fragments)];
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

TEST(ReplaceAllBounded, MatchesTheLiteralAlgorithmOnRandomSubjects) {
    static const char* const patterns[] = {"ab", "aab", "aba", "abab", "b", "abc"};
    for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
        std::mt19937 random(seed);
        std::string pattern = patterns[random() % std::size(patterns)];
        std::string replacement = pattern.substr(random() % (pattern.size() + 1));
        replacement = replacement.substr(0, random() % (replacement.size() + 1));
        int limit = static_cast<int>(random() % 12) - 1;
        if (limit < 0 && replacement.size() == pattern.size()) {
            replacement.pop_back();  // without a bound, only a shrinking replacement ends
        }
        std::string subject;
        for (int n = static_cast<int>(random() % 40); n > 0; --n) {
            subject += "abc"[random() % 3];
        }
        std::string want = subject;
        reference::replace_all_bounded(want, replacement, pattern, limit);
        ASSERT_EQ(replaced(subject, replacement, pattern, limit), want)
            << "seed " << seed << ": \"" << subject << "\" \"" << pattern << "\" -> \"" << replacement << "\" limit "
            << limit;
    }
}

}  // namespace
