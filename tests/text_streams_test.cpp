// Tests of line reading: the input byte rules, the line limit and the end of
// the input, each row read with tiny read sizes as well as the default so that
// every block boundary is crossed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "production_filter.hpp"
#include "scratch_files.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace std::string_literals;

namespace {

const std::size_t READ_SIZES[] = {1, 2, 3, 7, LINE_BUFFER_SIZE};

struct ReadResult {
    std::vector<std::string> lines;
    InputStop stop = InputStop::none;
    std::int64_t lines_read = 0;
};

ReadResult read_all(std::string_view bytes, std::size_t capacity, std::size_t read_size) {
    ScratchStreams streams(bytes, capacity, read_size);
    EXPECT_TRUE(streams.opened());
    ReadResult result;
    Line line;
    while (read_line(streams.input, line)) {
        result.lines.emplace_back(as_view(line));
    }
    EXPECT_FALSE(read_line(streams.input, line)) << "a failed read must stay failed";
    result.stop = streams.input.stop;
    result.lines_read = streams.input.lines_read;
    return result;
}

struct ReadCase {
    const char* label;
    std::string input;
    std::vector<std::string> want;
    InputStop stop = InputStop::end;
};

void check_rows(const std::vector<ReadCase>& cases, std::size_t capacity) {
    for (const ReadCase& c : cases) {
        for (std::size_t read_size : READ_SIZES) {
            SCOPED_TRACE(std::string(c.label) + ", read size " + std::to_string(read_size));
            ReadResult got = read_all(c.input, capacity, read_size);
            EXPECT_EQ(got.lines, c.want);
            EXPECT_EQ(got.stop, c.stop);
            EXPECT_EQ(got.lines_read, static_cast<std::int64_t>(c.want.size()));
        }
    }
}

TEST(ReadLine, AppliesTheTextInputRules) {
    check_rows(
        {
            {"empty input", "", {}},
            {"last line without a line end", "a\nb", {"a", "b"}},
            {"a final line feed adds no empty line", "a\nb\n", {"a", "b"}},
            {"empty lines", "\n\n", {"", ""}},
            {"CR LF line ends", "a\r\nb\r\n", {"a", "b"}},
            {"a lone CR joins its neighbours", "ab\rcd\n", {"abcd"}},
            {"CRs in a row", "a\r\r\r\nb", {"a", "b"}},
            {"nothing but CRs is an empty input", "\r\r\r", {}},
            {"0x1A ends the input",
             "ab\ncd\x1a"
             "ef\ngh\n",
             {"ab", "cd"}},
            {"0x1A first",
             "\x1a"
             "ab\n",
             {}},
            {"0x1A after a line end", "ab\n\x1a\n", {"ab"}},
            {"0x1A after CRs", "ab\r\r\x1a\r\n", {"ab"}},
            {"a NUL cuts the line", "abc\0def\nxy"s, {"abc", "xy"}},
            {"a NUL first", "\0abc\n"s, {""}},
            {"leading blanks and tabs are kept", "  \tx \n", {"  \tx "}},
            {"bytes 0x80-0xFF pass", "\xef\xbb\xbf\xc3\xa9\xff\n", {"\xef\xbb\xbf\xc3\xa9\xff"}},
        },
        LINE_BUFFER_SIZE);
}

TEST(ReadLine, EnforcesTheLineLimit) {
    // A capacity of 8 allows lines of 7 bytes.
    check_rows(
        {
            {"exactly the limit, then a line feed", "1234567\nab", {"1234567", "ab"}},
            {"exactly the limit at the end of the input", "1234567", {"1234567"}},
            {"exactly the limit, then 0x1A",
             "1234567\x1a"
             "ab",
             {"1234567"}},
            {"CRs do not count", "1234567\r\nab\r", {"1234567", "ab"}},
            {"bytes behind a NUL count",
             "123\0"
             "456\nx"s,
             {"123", "x"}},
            {"bytes behind a NUL can exceed the limit",
             "123\0"
             "4567\nx"s,
             {},
             InputStop::line_too_long},
            {"one byte over", "12345678\nab", {}, InputStop::line_too_long},
            {"one byte over at the end of the input", "12345678", {}, InputStop::line_too_long},
            {"a long line after good ones", "ab\ncd\n123456789012\nef\n", {"ab", "cd"}, InputStop::line_too_long},
            {"many short lines pass the buffer end",
             "1234\n5678\n9abc\ndef0\n1\n",
             {"1234", "5678", "9abc", "def0", "1"}},
        },
        8);
}

TEST(ReadLine, EnforcesTheFullSizeLineLimit) {
    const std::string longest(MAX_LINE_LENGTH, 'x');
    const std::size_t sizes[] = {4096, LINE_BUFFER_SIZE};
    struct {
        const char* label;
        std::string input;
        std::vector<std::string> want;
        InputStop stop;
    } const cases[] = {
        {"the longest line, then another", "ab\n" + longest + "\r\ncd", {"ab", longest, "cd"}, InputStop::end},
        {"the longest line at the end", "ab\n" + longest, {"ab", longest}, InputStop::end},
        {"one byte more", "ab\n" + longest + "y\ncd\n", {"ab"}, InputStop::line_too_long},
    };
    for (const auto& c : cases) {
        for (std::size_t read_size : sizes) {
            SCOPED_TRACE(std::string(c.label) + ", read size " + std::to_string(read_size));
            ReadResult got = read_all(c.input, LINE_BUFFER_SIZE, read_size);
            EXPECT_TRUE(got.lines == c.want);
            EXPECT_EQ(got.stop, c.stop);
        }
    }
}

TEST(ReadLimits, RefusesLimitsTheReaderCannotWorkWith) {
    EXPECT_EQ(ReadLimits().capacity(), LINE_BUFFER_SIZE);
    EXPECT_EQ(ReadLimits().read_size(), LINE_BUFFER_SIZE);
    struct {
        const char* label;
        std::size_t capacity;
        std::size_t read_size;
        bool valid;
    } const cases[] = {
        {"the program's own", LINE_BUFFER_SIZE, LINE_BUFFER_SIZE, true},
        {"reads larger than the buffer are cut to the room left", LINE_BUFFER_SIZE, 4 * LINE_BUFFER_SIZE, true},
        {"the smallest", 1, 1, true},
        {"a capacity beyond the buffer would write past it", LINE_BUFFER_SIZE + 1, 1, false},
        {"no capacity at all", 0, 1, false},
        {"reads of nothing would look like the end of the input", 8, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<ReadLimits> limits = ReadLimits::checked(c.capacity, c.read_size);
        ASSERT_EQ(limits.has_value(), c.valid);
        if (limits) {
            EXPECT_EQ(limits->capacity(), c.capacity);
            EXPECT_EQ(limits->read_size(), c.read_size);
        }
    }
    // With a capacity of 1 a line holds no byte: empty lines pass, any other
    // line is too long.
    check_rows({{"capacity 1, empty lines", "\n\n", {"", ""}},
                {"capacity 1, a byte", "\na\n", {""}, InputStop::line_too_long}},
               1);
}

TEST(OpenStreams, ASecondOpenOfTheSameOutputFailsAndEmptiesNothing) {
    // The streams of a run that has written a line; a second run's open of
    // the same output must fail and leave the line where it is.
    ScratchStreams first("Cat\n", LINE_BUFFER_SIZE, LINE_BUFFER_SIZE);
    ASSERT_TRUE(first.opened());
    Line line;
    ASSERT_TRUE(read_line(first.input, line));
    ASSERT_TRUE(write_line(first.output, line));

    TextInput input;
    TextOutput output;
    OpenResult second = open_streams(input, output, first.input_path().c_str(), first.output_path().c_str());
#if defined(_WIN32)
    EXPECT_EQ(second.failure, OpenFailure::create_output);
    EXPECT_EQ(second.error, 32u);  // ERROR_SHARING_VIOLATION
#else
    EXPECT_EQ(second.failure, OpenFailure::output_in_use);
#endif
    EXPECT_EQ(first.output_bytes(), "Cat\r\n");
}

TEST(SameFile, KnowsLinksAndRefusesToGuess) {
    ScratchDir dir;
    write_file(dir / "a", "a");
    write_file(dir / "b", "b");
    std::filesystem::create_hard_link(dir / "a", dir / "link to a");
    FileHandle a = INVALID_FILE_HANDLE;
    FileHandle b = INVALID_FILE_HANDLE;
    FileHandle link = INVALID_FILE_HANDLE;
    SystemError error = 0;
    ASSERT_TRUE(open_input_file((dir / "a").string().c_str(), a, error));
    ASSERT_TRUE(open_input_file((dir / "b").string().c_str(), b, error));
    ASSERT_TRUE(open_input_file((dir / "link to a").string().c_str(), link, error));

    bool same = false;
    EXPECT_TRUE(same_file(a, link, same, error));
    EXPECT_TRUE(same);
    EXPECT_TRUE(same_file(a, b, same, error));
    EXPECT_FALSE(same);
    // Without an identity there is no answer, not a "different".
    error = 0;
    EXPECT_FALSE(same_file(a, INVALID_FILE_HANDLE, same, error));
    EXPECT_NE(error, 0u);

    for (FileHandle handle : {a, b, link}) {
        EXPECT_TRUE(close_file(handle, error));
    }
}

TEST(ReadLine, ReportsAReadError) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: a directory opened for reading fails its first read (Windows cannot open one so)";
#else
    // Reading a directory fails with the system's "is a directory".
    ScratchDir scratch;
    TextInput input;
    input.handle = ::open(scratch.path().c_str(), O_RDONLY);
    ASSERT_GE(input.handle, 0);
    Line line;
    EXPECT_FALSE(read_line(input, line));
    EXPECT_EQ(input.stop, InputStop::read_error);
    EXPECT_EQ(system_error_text(input.error), system_error_text(EISDIR));
    ::close(input.handle);
#endif
}

}  // namespace
