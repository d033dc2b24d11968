// The examples in the headers' comments, word for word, so that each one
// compiles and holds as written.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "hard_line.hpp"
#include "line_helpers.hpp"
#include "marker_pieces.hpp"
#include "production_filter.hpp"
#include "record_filter/marker_cleanup_internal.hpp"
#include "record_filter/marker_search/marker_search.hpp"

#if !defined(_WIN32)
#include <cerrno>

#include "text_streams/platform_posix_internal.hpp"
#endif

using namespace std::string_literals;

namespace wiki_filter {
namespace {

TEST(HeaderExamples, LineBuffer) {
    // The s suffix keeps the bytes behind the NUL in the literal. The line ends at the NUL, so
    // "def" is dropped, while "xy" counts as a line without a closing newline.
    EXPECT_EQ(lines_of("abc\0def\nxy"s), (std::vector<std::string>{"abc", "xy"}));
    EXPECT_EQ(lines_of("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
    // The six bytes of "abcdef" exceed the limit of 4, so the whole line goes, not just its tail.
    EXPECT_EQ(lines_skipping_long_ones("ab\nabcdef\ncd\n", 4), (std::vector<std::string>{"ab", "cd"}));
}

TEST(HeaderExamples, Platform) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX examples: errno values and glibc's texts";
#else
    EXPECT_EQ(hold_after_lock_failure(ENOLCK), OutputHold::unprotected);
    EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");  // glibc
#endif
}

TEST(HeaderExamples, OutputFile) {
    EXPECT_EQ(folder_of("out/a.txt"), "out");
#if defined(_WIN32)
    EXPECT_EQ(folder_of("out\\a.txt"), "out");
    // Without a separator the drive stays "C:", since "C:\" would name its root instead.
    EXPECT_EQ(folder_of("C:a.txt"), "C:");
    EXPECT_EQ(folder_of("C:\\a.txt"), "C:\\");
#endif
}

TEST(HeaderExamples, FilterDriver) {
    // Nothing from the line of 251 bytes onwards is written, not even the short lines behind it.
    EXPECT_EQ(run_filter_on("Cat\n[[cat.jpg|thumb|A cat]]\n\n" + std::string(251, 'h') + "\nt\nc\n").first,
              "Cat\r\n[[cat.jpg|()|A cat]]\r\n\r\n");
    EXPECT_TRUE(head_line_kept(250));
    EXPECT_FALSE(head_line_kept(251));
}

TEST(HeaderExamples, TestPieces) {
    EXPECT_EQ(rule_marker(MARKER_RULES.back()), "thumb|");
    EXPECT_EQ(hard_line_families()[0], "thumbthumb ");
}

TEST(HeaderExamples, MarkerSearch) {
    EXPECT_EQ(find_pattern("a thumb.", 0, 8, "thumb", choose_anchor("thumb")), 2u);
}

TEST(HeaderExamples, MarkerCleanup) {
    EXPECT_EQ(cleaned("[[a.jpg|thumb|A cat]] see thumb. end"), "[[a.jpg|()|A cat]] see . end");
    // Deleting "thumb " at offset 2 joins "th" and "umb x" into "thumb x", which matches again and
    // leaves "x".
    EXPECT_EQ(replaced("ththumb umb x", "", "thumb ", 100), "x");
    EXPECT_EQ(cleaned("thumbnail thumb thumb."), "()nail .");
    EXPECT_FALSE(one_pass_holds_for("thumb", std::array<MarkerRule, 2>{{{"thumbt", "<"}, {"thumb", "()"}}}));
    EXPECT_EQ(cleaned_with("athumbb", "thumb", {{"thumb", "()"}}), "a()b");
    EXPECT_EQ(cleaned("thumbnail"), "()nail");
    // From offset 4 the start moves back over "h" and "t", bytes of the word that a deletion could
    // join to later text, and stops behind the space.
    EXPECT_EQ(rules_start("a ththumb", "thumb", 4), 2u);
    EXPECT_EQ(cleaned_in_turn("thumbthumb<"), "<");
}

}  // namespace
}  // namespace wiki_filter
