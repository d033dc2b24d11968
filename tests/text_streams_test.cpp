// Tests of line reading: the input byte rules, the line limit and the end of
// the input, each row read with tiny read sizes as well as the default so that
// every block boundary is crossed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "production_filter.hpp"
#include "scratch_files.hpp"
#include "text_streams/file_identity.hpp"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text_streams/platform_posix_internal.hpp"
#endif

using namespace std::string_literals;

namespace wiki_filter {
namespace {

const std::size_t READ_SIZES[] = {1, 2, 3, 7, LINE_BUFFER_SIZE};

struct ReadResult {
    std::vector<std::string> lines;
    InputStop stop = InputStop::none;
    std::int64_t lines_read = 0;
    std::int64_t read_calls = 0;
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
    result.read_calls = streams.input.read_calls;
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

// A caller that leaves over-long lines out reads on past each of them.
TEST(SkipLongLine, ReadsOnPastEachLineTooLong) {
    // A capacity of 8 allows lines of 7 bytes.
    struct {
        const char* label;
        std::string input;
        std::vector<std::string> want;
    } const cases[] = {
        {"between good lines", "ab\n123456789\ncd\n", {"ab", "cd"}},
        {"several in a row", "123456789\n12345678901234567890\nab", {"ab"}},
        {"at the end without a line feed", "ab\n123456789", {"ab"}},
        {"followed by an empty line", "123456789\n\nab\n", {"", "ab"}},
        {"exactly the limit is no long line", "1234567\nab", {"1234567", "ab"}},
        {"CRs inside it are dropped as anywhere", "12345678\r\r\r\ncd\r\n", {"cd"}},
        {"0x1A inside it ends the input",
         "123456789\x1a"
         "\nab\n",
         {}},
        {"bytes behind a NUL count", "123\0"s + "4567\nab\n", {"ab"}},
    };
    for (const auto& c : cases) {
        for (std::size_t read_size : READ_SIZES) {
            SCOPED_TRACE(std::string(c.label) + ", read size " + std::to_string(read_size));
            EXPECT_EQ(lines_skipping_long_ones(c.input, 8, read_size), c.want);
        }
    }
    ScratchStreams streams("ab\ncd\n", 8, 2);
    Line line;
    ASSERT_TRUE(read_line(streams.input, line));
    EXPECT_FALSE(skip_long_line(streams.input)) << "no line too long to skip";
    ASSERT_TRUE(read_line(streams.input, line));
    EXPECT_EQ(as_view(line), "cd");
}

#if !defined(_WIN32)
// Bytes a caller took from the input itself are read as if the reader had
// read them: the rules hold across the place where the caller stopped.
TEST(StartWithBlock, ReadingGoesOnAsIfTheReaderHadReadTheBlock) {
    const std::string inputs[] = {
        "ab\ncd\nef",
        "a\r\nb\r\n",
        "ab\x1a"
        "cd\n",
        "abc\0def\nxy"s,
        "\r\r\r\nx",
    };
    for (const std::string& bytes : inputs) {
        for (std::size_t taken = 0; taken <= bytes.size(); ++taken) {
            SCOPED_TRACE(escaped(bytes) + ", " + std::to_string(taken) + " bytes taken first");
            ScratchDir dir;
            write_file(dir / "in.txt", bytes);
            TextInput input;
            SystemError error = 0;
            ASSERT_TRUE(open_input_file((dir / "in.txt").c_str(), input.handle, error));
            input.limits = *ReadLimits::checked(LINE_BUFFER_SIZE, 3);
            std::string first(taken, '\0');
            ASSERT_EQ(::read(input.handle, first.data(), taken), static_cast<ssize_t>(taken));
            ASSERT_TRUE(start_with_block(input, first));
            std::vector<std::string> lines;
            Line line;
            while (read_line(input, line)) {
                lines.emplace_back(as_view(line));
            }
            EXPECT_EQ(lines, lines_of(bytes));
            EXPECT_FALSE(start_with_block(input, "x")) << "only before the first read";
            EXPECT_TRUE(close_file(input.handle, error));
        }
    }
    TextInput input;
    EXPECT_FALSE(start_with_block(input, std::string(MIN_READ_SIZE + 1, 'x'))) << "more than a block";
}

// Readers that run at once each read into a buffer of their own, beside
// the static one: read in turns, a line at a time in blocks of three bytes
// (so that every tail moves), each gets its own input's lines.
TEST(ReadLine, ReadersWithBuffersOfTheirOwnKeepTheirLines) {
    const std::string inputs[] = {
        "ab\r\ncd\nef\nlast",
        "1\n22\n333\n4444\n55555\n",
        "x\0y\nzz\r\r\n\x1a"
        "after"s,
    };
    ScratchDir dir;
    std::vector<std::unique_ptr<char[]>> buffers;
    std::vector<TextInput> readers(std::size(inputs));
    for (std::size_t at = 0; at < readers.size(); ++at) {
        const std::filesystem::path path = dir / ("in" + std::to_string(at));
        write_file(path, inputs[at]);
        SystemError error = 0;
        ASSERT_TRUE(open_input_file(path.c_str(), readers[at].handle, error));
        readers[at].limits = *ReadLimits::checked(LINE_BUFFER_SIZE, 3);
        if (at > 0) {  // the first on the static buffer
            buffers.emplace_back(new char[STATIC_BUFFER_SIZE]);
            readers[at].buffer = buffers.back().get();
        }
    }
    std::vector<std::vector<std::string>> lines(readers.size());
    for (bool any = true; any;) {
        any = false;
        for (std::size_t at = 0; at < readers.size(); ++at) {
            Line line;
            if (read_line(readers[at], line)) {
                lines[at].emplace_back(as_view(line));
                any = true;
            }
        }
    }
    for (std::size_t at = 0; at < readers.size(); ++at) {
        EXPECT_EQ(lines[at], lines_of(inputs[at])) << escaped(inputs[at]);
        SystemError error = 0;
        EXPECT_TRUE(close_file(readers[at].handle, error));
    }
}
#endif

// After a line of the longest length the buffer is nearly full, but every
// read still asks for a whole block: a flood of CRs (which the rules remove),
// NULs or a 0x1A behind such a line costs a read call per block, not per byte.
TEST(ReadLine, ReadsInBlocksWhateverFollowsALongestLine) {
    const std::string longest(MAX_LINE_LENGTH, 'x');
    const std::string crs(200'000, '\r');
    const std::string nuls(200'000, '\0');
    struct {
        const char* label;
        std::string input;
        std::size_t capacity;
        std::size_t read_size;
        std::vector<std::string> want;
        InputStop stop;
    } const cases[] = {
        {"CRs behind the longest line",
         "h\n" + longest + crs + "\n\n",
         LINE_BUFFER_SIZE,
         LINE_BUFFER_SIZE,
         {"h", longest, ""},
         InputStop::end},
        {"NULs behind the longest line",
         "h\n" + longest + nuls + "\n",
         LINE_BUFFER_SIZE,
         LINE_BUFFER_SIZE,
         {"h"},
         InputStop::line_too_long},
        {"CRs and a 0x1A behind the longest line",
         "h\n" + longest + crs + "\x1a" + crs,
         LINE_BUFFER_SIZE,
         LINE_BUFFER_SIZE,
         {"h", longest},
         InputStop::end},
        {"CRs behind a line of the limit, reads of 4 bytes",
         "1234567" + std::string(100, '\r') + "\nab",
         8,
         4,
         {"1234567", "ab"},
         InputStop::end},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ReadResult got = read_all(c.input, c.capacity, c.read_size);
        EXPECT_TRUE(got.lines == c.want);
        EXPECT_EQ(got.stop, c.stop);
        // Blocks of at least min(read size, 64 KiB), and one read more at each end.
        const std::size_t block = std::min<std::size_t>(c.read_size, 64 * 1024);
        EXPECT_LE(got.read_calls, static_cast<std::int64_t>(c.input.size() / block + 3));
    }
}

TEST(ReadLimits, LimitsLoweredAfterTheFirstBlockKeepToTheBuffer) {
    // open_streams reads the first block with the default limits, far past
    // the end of a small capacity's room; every later read must still stay
    // within the buffer (AddressSanitizer watches the sanitizer build).
    std::string input;
    for (int i = 0; i < 300'000; ++i) {
        input += "abc\n";
    }
    ScratchStreams streams(input, LINE_BUFFER_SIZE, LINE_BUFFER_SIZE);
    ASSERT_TRUE(streams.opened());
    streams.input.limits = *ReadLimits::checked(8, LINE_BUFFER_SIZE);
    std::int64_t lines = 0;
    Line line;
    while (read_line(streams.input, line)) {
        ASSERT_EQ(as_view(line), "abc") << "line " << lines + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 300'000);
    EXPECT_EQ(streams.input.stop, InputStop::end);
}

TEST(WriteLine, WritesAnyLineWithItsLineEnd) {
    ScratchStreams streams("Cat\nthumb dog\nlast", LINE_BUFFER_SIZE, LINE_BUFFER_SIZE);
    ASSERT_TRUE(streams.opened());
    Line line;
    ASSERT_TRUE(read_line(streams.input, line));
    EXPECT_TRUE(write_line(streams.output, line));
    ASSERT_TRUE(read_line(streams.input, line));
    line.bytes += 6;  // shortened in place, as the clean-up does: "dog"
    line.length -= 6;
    EXPECT_TRUE(write_line(streams.output, line));
    // Lines that are not in the buffer: an exactly sized heap copy, so that
    // AddressSanitizer sees any byte written behind it, and an empty line
    // with no bytes at all.
    const std::string_view other = "not from the input";
    std::vector<char> bytes(other.begin(), other.end());
    EXPECT_TRUE(write_line(streams.output, Line{bytes.data(), bytes.size()}));
    EXPECT_TRUE(write_line(streams.output, Line{}));
    // The buffer's bytes behind the lines written are as they were: the last
    // line is read whole.
    ASSERT_TRUE(read_line(streams.input, line));
    EXPECT_EQ(as_view(line), "last");
    EXPECT_TRUE(write_line(streams.output, line));
    EXPECT_EQ(streams.output_bytes(), "Cat\r\ndog\r\nnot from the input\r\n\r\nlast\r\n");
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

// Whether `handle` is still open in this process.
bool is_open(FileHandle handle) {
#if defined(_WIN32)
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) != 0;
#else
    return ::fcntl(handle, F_GETFD) != -1;
#endif
}

// An output is published by its first write, or, when nothing was written,
// when it is closed: a new one is seen at its name only then (on Windows,
// where it has its name from the start, it is deleted if it is never
// published), an existing one is emptied only then, and a name that changed
// hands meanwhile is left as it is. An output that is abandoned, or whose
// first write fails, goes with its handle, which is closed, and is never
// removed by name.
TEST(OpenOutputFile, PublishesAtTheFirstWriteAndNeverByName) {
    struct Case {
        const char* label;
        const char* earlier;  // the file at the output's name before, or nullptr
        // What the run does with the opened output; `abandon` set when it
        // abandons it, else it is closed.
        std::function<void(FileHandle, const std::string& name, bool& abandon)> run;
        const char* want;  // the file at the name afterwards, or nullptr
    };
    auto written = [](FileHandle handle, const std::string&, bool&) {
        SystemError error = 0;
        EXPECT_TRUE(write_all(handle, "new", 3, error)) << system_error_text(error);
        EXPECT_TRUE(write_all(handle, "er", 2, error)) << system_error_text(error);
    };
    auto abandoned = [](FileHandle, const std::string&, bool& abandon) { abandon = true; };
    auto closed_unwritten = [](FileHandle, const std::string&, bool&) {};
    const Case cases[] = {
        {"a new output, written", nullptr, written, "newer"},
        {"a new output, closed unwritten (an empty input)", nullptr, closed_unwritten, ""},
        {"a new output, abandoned", nullptr, abandoned, nullptr},
        {"an existing file, written", "earlier results", written, "newer"},
        {"an existing file, closed unwritten", "earlier results", closed_unwritten, ""},
        {"an existing file, abandoned", "earlier results", abandoned, "earlier results"},
#if !defined(_WIN32)
        // Another program's file renamed onto the name before the first
        // write: the publishing fails, and that file stays whole.
        {"a file put at a new output's name before its first write", nullptr,
         [](FileHandle handle, const std::string& name, bool&) {
             write_file(name + ".theirs", "theirs");
             std::filesystem::rename(name + ".theirs", name);
             SystemError error = 0;
             EXPECT_FALSE(write_all(handle, "new", 3, error));
             EXPECT_EQ(error, OUTPUT_NOT_CREATED | EEXIST);
         },
         "theirs"},
        {"a file renamed onto an existing output's name before its first write", "earlier results",
         [](FileHandle handle, const std::string& name, bool&) {
             write_file(name + ".theirs", "theirs");
             std::filesystem::rename(name + ".theirs", name);
             SystemError error = 0;
             EXPECT_FALSE(write_all(handle, "new", 3, error));
             EXPECT_EQ(error, OUTPUT_MOVED_BEFORE_WRITE);
         },
         "theirs"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        const std::string name = (dir / "out.txt").string();
        if (c.earlier != nullptr) {
            write_file(name, c.earlier);
        }
        PendingOutput output;
        SystemError error = 0;
        ASSERT_TRUE(open_output_file(name.c_str(), output, error)) << system_error_text(error);
        EXPECT_EQ(output.existing, c.earlier != nullptr);
#if !defined(_WIN32)
        EXPECT_EQ(std::filesystem::exists(name), c.earlier != nullptr) << "a new output named before its first write";
#endif
        if (c.earlier != nullptr) {
            EXPECT_EQ(read_file(name), c.earlier) << "emptied before its first write";
        }
        bool abandon = false;
        c.run(output.handle, name, abandon);
        const FileHandle handle = output.handle;
        if (abandon) {
            abandon_output_file(output);
            EXPECT_EQ(output.handle, INVALID_FILE_HANDLE);
        } else {
            // A failed publishing was the write's to report.
            EXPECT_TRUE(close_output_file(handle, error)) << system_error_text(error);
        }
        EXPECT_FALSE(is_open(handle)) << "the output's handle was left open";
        if (c.want != nullptr) {
            EXPECT_EQ(read_file(name), c.want);
        } else {
            EXPECT_FALSE(std::filesystem::exists(name)) << "a new output was left";
        }
        // Nothing else is left in the folder: no file of the run's own.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), c.want != nullptr ? 1 : 0);
    }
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

TEST(HoldOutputFile, AnyOtherHolderOfTheLockIsInUseAndNoLocksRunUnprotected) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: Windows holds the output by its share mode";
#else
    struct {
        const char* label;
        SystemError lock_error;
        OutputHold hold;
    } const cases[] = {
        {"another holder of the lock", EWOULDBLOCK, OutputHold::in_use},
        {"no locks on this file system (NFS without lockd)", ENOLCK, OutputHold::unprotected},
        {"no flock on this file system", EOPNOTSUPP, OutputHold::unprotected},
        {"a file that cannot be locked", EINVAL, OutputHold::unprotected},
        {"an I/O error", EIO, OutputHold::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(hold_after_lock_failure(c.lock_error), c.hold);
    }
#endif
}

// The name's lock: a second hold of a name that is held is refused, by any
// path to its folder; other names in the folder, and the same name in
// another folder, are held beside it; whoever holds the folder exclusively
// (flock(1), a run of an earlier version) keeps every name out. The hold
// that takes a name removes the files of a run's own beside it that nothing
// holds, and nothing else.
TEST(HoldOutputName, OneRunPerNameAndAnyNumberPerFolder) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: Windows holds the output by its share mode";
#else
    struct {
        const char* label;
        const char* second;  // the name held while "a.txt" is
        OutputHold hold;
    } const cases[] = {
        {"the same name", "a.txt", OutputHold::in_use},
        {"the same name by another path to its folder", "sub/../a.txt", OutputHold::in_use},
        {"another name in the same folder", "b.txt", OutputHold::held},
        {"a name that only starts the same", "a.txt2", OutputHold::held},
        {"the same name in another folder", "sub/a.txt", OutputHold::held},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        std::filesystem::create_directory(dir / "sub");
        FileHandle first = INVALID_FILE_HANDLE;
        FileHandle second = INVALID_FILE_HANDLE;
        SystemError error = 0;
        ASSERT_EQ(hold_output_name((dir / "a.txt").c_str(), first, error), OutputHold::held) << error;
        EXPECT_EQ(hold_output_name((dir / c.second).c_str(), second, error), c.hold);
        EXPECT_EQ(second != INVALID_FILE_HANDLE, c.hold == OutputHold::held);
        ::close(first);
        if (second != INVALID_FILE_HANDLE) {
            ::close(second);
        } else {
            ASSERT_EQ(hold_output_name((dir / c.second).c_str(), second, error), OutputHold::held)
                << "the name stays held once its holder has let go";
            ::close(second);
        }
    }

    ScratchDir dir;
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    FileHandle lock = INVALID_FILE_HANDLE;
    SystemError error = 0;
    EXPECT_EQ(hold_output_name((dir / "a.txt").c_str(), lock, error), OutputHold::in_use);
    ::close(folder);

    const std::string leftover = ".a.txt.4242.0";
    const std::string held = ".a.txt.4242.1";
    const std::string others[] = {".a.txt.x.0", ".a.txt.42", ".b.txt.4242.0", "a.txt.4242.0", ".a.txt.4242.0.1"};
    for (const std::string& name : others) {
        write_file(dir / name, "not a leftover of a.txt\n");
    }
    const std::string pipe = ".a.txt.4242.2";  // of the same shape, and no file
    ASSERT_EQ(::mkfifo((dir / pipe).c_str(), 0600), 0);
    write_file(dir / leftover, "left by a killed run\n");
    write_file(dir / held, "held by a run\n");
    const int holder = ::open((dir / held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    ASSERT_EQ(hold_output_name((dir / "a.txt").c_str(), lock, error), OutputHold::held) << error;
    ::close(lock);
    ::close(holder);
    EXPECT_FALSE(std::filesystem::exists(dir / leftover)) << "the leftover is still there";
    EXPECT_TRUE(std::filesystem::exists(dir / held)) << "a held file was removed";
    EXPECT_TRUE(std::filesystem::is_fifo(dir / pipe)) << "a named pipe was removed";
    for (const std::string& name : others) {
        EXPECT_EQ(read_file(dir / name), "not a leftover of a.txt\n") << name;
    }
#endif
}

// A file as compare_file_identities sees it: the ids the system would give.
struct FakeFile {
    std::optional<FileIdentity> long_id;
    std::optional<FileIdentity> short_id;
};

FileIdentity identity(std::uint64_t volume, unsigned char first_id_byte) {
    FileIdentity made;
    made.volume = volume;
    made.id[0] = first_id_byte;
    return made;
}

TEST(FileIdentity, ComparesBothFilesByTheSameKindOfId) {
    const FileIdentity long_a = identity(1, 0xa1);
    const FileIdentity long_b = identity(1, 0xb1);
    const FileIdentity short_a = identity(1, 0x0a);
    const FileIdentity short_b = identity(1, 0x0b);
    constexpr SystemError NO_ID = 6;
    struct {
        const char* label;
        FakeFile first;
        FakeFile second;
        bool known;
        bool same;
    } const cases[] = {
        {"both long ids, one file", {long_a, short_a}, {long_a, short_a}, true, true},
        {"both long ids, a short index reused (ReFS)", {long_a, short_a}, {long_b, short_a}, true, false},
        {"a long id for the first only: its long id is not compared",
         {long_a, short_a},
         {std::nullopt, short_a},
         true,
         true},
        {"a long id for the second only", {std::nullopt, short_a}, {long_b, short_b}, true, false},
        {"short ids only, one file", {std::nullopt, short_b}, {std::nullopt, short_b}, true, true},
        {"no id at all for the second", {std::nullopt, short_a}, {std::nullopt, std::nullopt}, false, false},
        {"long ids suffice without short ones", {long_a, std::nullopt}, {long_a, std::nullopt}, true, true},
    };
    auto long_of = [](const FakeFile* file) { return file->long_id; };
    auto short_of = [](const FakeFile* file, SystemError& error) {
        if (!file->short_id) {
            error = NO_ID;
        }
        return file->short_id;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        bool same = !c.same;
        SystemError error = 0;
        EXPECT_EQ(compare_file_identities(&c.first, &c.second, long_of, short_of, same, error), c.known);
        if (c.known) {
            EXPECT_EQ(same, c.same);
        } else {
            EXPECT_EQ(error, NO_ID);
        }
    }
}

}  // namespace
}  // namespace wiki_filter
