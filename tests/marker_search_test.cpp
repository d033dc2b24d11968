// Tests of the marker search: every kernel of the build (the plain C++ word
// kernel always, SSE2 or NEON where the processor has it) against a plain
// byte-by-byte search, around every boundary of their groups of 8 and 16.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "record_filter/marker_cleanup.hpp"
#include "record_filter/marker_search/marker_search.hpp"
#include "scratch_files.hpp"

namespace wiki_filter {
namespace {

// The plain answer: each start in turn, compared byte by byte.
std::size_t find_plainly(std::string_view text, std::size_t from, std::string_view pattern) {
    for (std::size_t start = from; start + pattern.size() <= text.size(); ++start) {
        if (text.substr(start, pattern.size()) == pattern) {
            return start;
        }
    }
    return NOT_FOUND;
}

// Runs `kernel` on an exactly sized heap copy of `text`, so that
// AddressSanitizer sees any read past its end.
std::size_t find_with(const SearchKernel& kernel, std::string_view text, std::size_t from, std::string_view pattern,
                      std::size_t anchor) {
    std::vector<char> bytes(text.begin(), text.end());
    return kernel.find(bytes.data(), from, bytes.size(), pattern, anchor);
}

TEST(MarkerSearch, TheBuildHasTheWordKernelAndTheProgramUsesOne) {
    ASSERT_GE(std::size(SEARCH_KERNELS), 1u);
    EXPECT_STREQ(SEARCH_KERNELS[0].name, "swar");
    bool in_use_is_built = false;
    for (const SearchKernel& kernel : SEARCH_KERNELS) {
        in_use_is_built = in_use_is_built || std::string_view(kernel.name) == SEARCH_KERNEL_IN_USE;
    }
    EXPECT_TRUE(in_use_is_built) << SEARCH_KERNEL_IN_USE;
    EXPECT_EQ(find_pattern("a thumb.", 0, 8, "thumb", choose_anchor("thumb")), 2u);
}

// The anchor only makes the search fast, never changes its answer (see
// EveryKernelMatchesThePlainSearch): what matters is that the byte it picks
// in each pattern the program searches for is one of the rarest in real
// wikitext, so that few groups of candidates pass the first test. "About as
// rare": within 1.5 times the rarest byte's count, as the byte table is
// rough and bytes of like frequency cost the same.
TEST(MarkerSearch, AnchorsOnARareByteOfRealWikitext) {
    EXPECT_EQ(choose_anchor("x"), 0u);
    if (std::string_view(WIKI_FILTER_CORPUS).empty() || !std::filesystem::exists(WIKI_FILTER_CORPUS)) {
        GTEST_SKIP() << "no real articles given to count bytes in; give a file of them with make test CORPUS=path";
    }
    const std::string text = read_file(WIKI_FILTER_CORPUS);
    std::size_t count[256] = {};
    for (unsigned char byte : text) {
        ++count[byte];
    }
    std::vector<std::string_view> patterns{MARKER_WORD};
    for (const MarkerRule& rule : MARKER_RULES) {
        patterns.push_back(rule.pattern);
    }
    for (std::string_view pattern : patterns) {
        SCOPED_TRACE(std::string(pattern));
        const std::size_t anchor = choose_anchor(pattern);
        ASSERT_GE(anchor, 1u);
        ASSERT_LT(anchor, pattern.size());
        std::size_t rarest = count[static_cast<unsigned char>(pattern[1])];
        for (std::size_t i = 2; i < pattern.size(); ++i) {
            rarest = std::min(rarest, count[static_cast<unsigned char>(pattern[i])]);
        }
        EXPECT_LE(2 * count[static_cast<unsigned char>(pattern[anchor])], 3 * rarest)
            << "the anchor '" << pattern[anchor] << "' is far more frequent than the rarest byte";
    }
}

struct SearchCase {
    const char* label;
    std::string text;
    std::size_t from;
    std::string pattern;
    std::size_t want;
};

TEST(MarkerSearch, FixedCases) {
    const std::string sixteen = "0123456789abcdef";
    const SearchCase cases[] = {
        {"empty text", "", 0, "thumb", NOT_FOUND},
        {"pattern longer than the text", "thum", 0, "thumb", NOT_FOUND},
        {"the whole text", "thumb", 0, "thumb", 0},
        {"from past the only match", "thumb thumb", 1, "thumb", 6},
        {"from the end", "thumb", 5, "thumb", NOT_FOUND},
        {"near-misses pass the first-and-anchor test", "thuxbthuxbthuxbthuxbthuxbthumb", 0, "thumb", 25},
        {"the first of two in one group", "xxthumbthumbxxxxxxxxxx", 0, "thumb", 2},
        {"a match that ends on the last byte after a full group", sixteen + sixteen + "thumb", 0, "thumb", 32},
        {"a match that starts in one group and ends in the next", sixteen.substr(0, 14) + "thumb" + sixteen, 0, "thumb",
         14},
        {"bytes 0x80-0xFF and NUL are ordinary bytes", std::string("\xff\x80thumb\0", 8), 0, std::string("b\0", 2), 6},
        {"a one-byte pattern", sixteen + sixteen, 0, "f", 15},
    };
    for (const SearchKernel& kernel : SEARCH_KERNELS) {
        for (const SearchCase& c : cases) {
            SCOPED_TRACE(std::string(kernel.name) + ": " + c.label);
            EXPECT_EQ(find_with(kernel, c.text, c.from, c.pattern, choose_anchor(c.pattern)), c.want);
            EXPECT_EQ(find_plainly(c.text, c.from, c.pattern), c.want) << "the plain search disagrees";
        }
    }
}

// Every index of a short pattern; the first, second, middle and last of a
// longer one.
std::vector<std::size_t> anchors_of(std::string_view pattern) {
    if (pattern.size() > 6) {
        return {0, 1, pattern.size() / 2, pattern.size() - 1};
    }
    std::vector<std::size_t> anchors;
    for (std::size_t anchor = 0; anchor < pattern.size(); ++anchor) {
        anchors.push_back(anchor);
    }
    return anchors;
}

// Random texts over few bytes, so that candidates, near-misses and matches
// are dense; every start offset and length around the groups of 8 and 16;
// patterns of several lengths with the anchor at each of their bytes.
TEST(MarkerSearch, EveryKernelMatchesThePlainSearch) {
    const std::string patterns[] = {"b", "tb", "thb", "thumb", "thumb<", "ttt", "abcabcab", "thumbthumbthumbthumb"};
    std::mt19937 random(20261213);
    for (int round = 0; round < 40; ++round) {
        const std::string alphabet = round % 2 == 0 ? "thumb" : "thumb <abc";
        for (std::size_t length : {0, 1, 5, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 40, 47, 48, 49, 70}) {
            std::string text;
            for (std::size_t i = 0; i < length; ++i) {
                text += alphabet[random() % alphabet.size()];
            }
            for (const std::string& pattern : patterns) {
                std::string with_match_at_end = text + pattern;
                for (const std::string& subject : {text, with_match_at_end}) {
                    for (std::size_t from = 0; from <= std::min<std::size_t>(subject.size(), 34); ++from) {
                        const std::size_t want = find_plainly(subject, from, pattern);
                        for (std::size_t anchor : anchors_of(pattern)) {
                            for (const SearchKernel& kernel : SEARCH_KERNELS) {
                                ASSERT_EQ(find_with(kernel, subject, from, pattern, anchor), want)
                                    << kernel.name << ": \"" << escaped(subject) << "\" from " << from << " pattern \""
                                    << pattern << "\" anchor " << anchor;
                            }
                        }
                    }
                }
            }
        }
    }
}

// A long text with rare matches, where the kernels spend their time in the
// full groups: every match is found in turn, from just behind the last.
TEST(MarkerSearch, FindsEveryMatchOfALongText) {
    std::mt19937 random(7);
    std::string text;
    while (text.size() < 100'000) {
        const char* pieces[] = {"the ", "thu", "thuxb ", "b", "thumb", "|", "thumb<", "[[x]] ", "\xe2\x80\x94"};
        text += pieces[random() % std::size(pieces)];
    }
    for (const std::string pattern : {"thumb", "thumb<", "[[x]]"}) {
        std::vector<std::size_t> want;
        for (std::size_t at = find_plainly(text, 0, pattern); at != NOT_FOUND;
             at = find_plainly(text, at + 1, pattern)) {
            want.push_back(at);
        }
        for (const SearchKernel& kernel : SEARCH_KERNELS) {
            SCOPED_TRACE(std::string(kernel.name) + ": " + pattern);
            std::vector<std::size_t> got;
            const std::size_t anchor = choose_anchor(pattern);
            for (std::size_t at = kernel.find(text.data(), 0, text.size(), pattern, anchor); at != NOT_FOUND;
                 at = kernel.find(text.data(), at + 1, text.size(), pattern, anchor)) {
                got.push_back(at);
            }
            EXPECT_EQ(got, want);
        }
    }
}

}  // namespace
}  // namespace wiki_filter
