// Tests of the record loop: framing, the head line limit, and the whole
// filter against the plain reference on seeded random inputs.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "marker_pieces.hpp"
#include "production_filter.hpp"
#include "reference_filter.hpp"

using namespace std::string_literals;

namespace wiki_filter {
namespace {

// The two lengths on either side of the head line limit: a head of 250 bytes is still kept, one of
// 251 drops its record.
const std::string HEAD_250(250, 'h');
const std::string HEAD_251(251, 'h');

// `count` three-byte UTF-8 characters.
std::string em_dashes(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        // Three bytes a pass: 83 characters make 249 bytes and pass, 84 make 252 and drop. Counted
        // in characters, both would be far below the limit, so the pair shows that the limit is in
        // bytes.
        text += "\xe2\x80\x94";
    }
    return text;
}

struct RecordCase {
    const char* label;
    // A std::string and not a C string, because an input may hold a NUL.
    std::string input;
    std::string want;
};

// A record is three lines told apart by position alone: head, text, closing line. Only the head is
// measured against the limit and only the text line is cleaned. Whatever line ends come in, each
// line written ends in CR LF.
TEST(FilterRecords, FramesRecordsByPositionAndDropsLongHeads) {
    // The extra-line case shows the framing: without "extra", the line "thumb " would be the
    // fourth, a head, and stay as it is; with it, the line is fifth, a text line, and is emptied.
    // The NUL case needs its s suffix, since a plain literal would be appended only up to the NUL.
    const RecordCase cases[] = {
        {"empty input", "", ""},
        {"one record, the text line cleaned", "Cat\r\n[[cat.jpg|thumb|A cat]] Cats purr.\r\n\r\n",
         "Cat\r\n[[cat.jpg|()|A cat]] Cats purr.\r\n\r\n"},
        {"only the text line is cleaned", "thumb \nthumb \nthumb \n", "thumb \r\n\r\nthumb \r\n"},
        {"a 250-byte head keeps its record", HEAD_250 + "\nt\nc\n", HEAD_250 + "\r\nt\r\nc\r\n"},
        {"a 251-byte head drops its record", HEAD_251 + "\nt\nc\nH\nT\nC\n", "H\r\nT\r\nC\r\n"},
        {"the length is taken after the CR is removed", HEAD_250 + "\r\nt\r\nc\r\n", HEAD_250 + "\r\nt\r\nc\r\n"},
        {"the length is taken up to a NUL", HEAD_250 + "\0tail\nt\nc\n"s, HEAD_250 + "\r\nt\r\nc\r\n"},
        {"three-byte characters: 83 pass", em_dashes(83) + "\nt\nc\n", em_dashes(83) + "\r\nt\r\nc\r\n"},
        {"three-byte characters: 84 drop", em_dashes(84) + "\nt\nc\n", ""},
        {"long text and closing lines are kept", "h\n" + HEAD_251 + "\n" + HEAD_251 + "\n",
         "h\r\n" + HEAD_251 + "\r\n" + HEAD_251 + "\r\n"},
        {"a record cut short is written as far as it goes", "a\nb\nc\nd\n", "a\r\nb\r\nc\r\nd\r\n"},
        {"five lines, the fourth too long", "a\nb\nc\n" + HEAD_251 + "\ne\n", "a\r\nb\r\nc\r\n"},
        {"a long first line and only two lines", HEAD_251 + "\nb\n", ""},
        {"an extra line shifts every later record", "a\nextra\nb\nc\nthumb \nd\n", "a\r\nextra\r\nb\r\nc\r\n\r\nd\r\n"},
        {"the text line of a cut record is cleaned", "a\nthumb.", "a\r\n.\r\n"},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.label);
        auto [output, outcome] = run_filter_on(c.input);
        EXPECT_EQ(output, c.want);
        // A dropped record or one cut short is no failure: the run still reports the end of the
        // input.
        EXPECT_EQ(outcome.stop, FilterStop::end_of_input);
    }
}

TEST(FilterRecords, StopsAtALineTooLongAndNamesIt) {
    // The shortest line that must stop the run, one byte over the maximum.
    const std::string too_long(MAX_LINE_LENGTH + 1, 'x');
    struct {
        const char* label;
        std::string input;
        std::string want;
        std::int64_t line_number;
    } const cases[] = {
        {"in a kept record", "a\nb\nc\nd\n" + too_long + "\nf\n", "a\r\nb\r\nc\r\nd\r\n", 5},
        {"in the text line of a dropped record", "a\nb\nc\n" + HEAD_251 + "\n" + too_long + "\nf\ng\n",
         "a\r\nb\r\nc\r\n", 5},
        {"in the closing line of a dropped record", HEAD_251 + "\nb\n" + too_long + "\nd\n", "", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto [output, outcome] = run_filter_on(c.input);
        // Lines before the long one stay written, even when their record is unfinished, as with
        // "d" in the first case.
        EXPECT_EQ(output, c.want);
        EXPECT_EQ(outcome.stop, FilterStop::line_too_long);
        EXPECT_EQ(outcome.line_number, c.line_number);
        EXPECT_EQ(failure_message({}, outcome), "line " + std::to_string(c.line_number) +
                                                    " of \"wiki.txt\" is longer than 1023999 bytes; stopped there");
    }
}

TEST(FilterRecords, CountsLinesPast32Bits) {
    // Line numbers are 64-bit on every system, 32-bit ones included, so that
    // a dump of more than 4,294,967,295 lines still names the right line. As
    // if that many lines had been read already (a capacity of 8 allows lines
    // of 7 bytes):
    ScratchStreams streams("a\nb\n12345678\n", 8, LINE_BUFFER_SIZE);
    ASSERT_TRUE(streams.opened());
    // Must be set before the filter runs. The third line is 8 bytes, one too many, so the number
    // is 4,294,967,295 + 3 = 4,294,967,298; a 32-bit counter would wrap round to 2.
    streams.input.lines_read = 4'294'967'295;
    FilterOutcome outcome = filter_records(streams.input, streams.output);
    EXPECT_EQ(outcome.stop, FilterStop::line_too_long);
    EXPECT_EQ(outcome.line_number, 4'294'967'298);
    // The message states the standard limit even though this stream was given a smaller one.
    EXPECT_EQ(failure_message({}, outcome),
              "line 4294967298 of \"wiki.txt\" is longer than 1023999 bytes; stopped there");
}

// A failed close turns only a good outcome into a write error; an earlier failure is kept, so that
// its cause is not hidden.
TEST(RunFilter, AFailedCloseOfTheOutputFailsARunThatWentWell) {
    constexpr SystemError CLOSE_ERROR = 5;  // EIO on Linux, ERROR_ACCESS_DENIED on Windows
    const FilterOutcome went_well{FilterStop::end_of_input, 7, 0};
    const FilterOutcome too_long{FilterStop::line_too_long, 5, 0};
    struct {
        const char* label;
        FilterOutcome outcome;
        bool closed;
        FilterStop want;
    } const cases[] = {
        {"closed after a run that went well", went_well, true, FilterStop::end_of_input},
        {"not closed after a run that went well: a lost write", went_well, false, FilterStop::write_error},
        {"not closed after a failure: the failure is told", too_long, false, FilterStop::line_too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FilterOutcome outcome = outcome_after_close(c.outcome, c.closed, CLOSE_ERROR);
        EXPECT_EQ(outcome.stop, c.want);
        // The expected text is built from the same error code, because the system's wording
        // differs between platforms. It also shows that the code given at the close reaches the
        // message.
        if (c.want == FilterStop::write_error) {
            EXPECT_EQ(failure_message({}, outcome),
                      "cannot write \"wiki_filtered.txt\": " + system_error_text(CLOSE_ERROR));
        }
    }
}

// Random inputs from pieces that exercise every rule of both files: every
// rule's marker, mark and near-misses (marker_pieces.hpp), line ends of each
// kind, NUL, 0x1A, lines near the small limit, and runs of 245 to 255 bytes,
// so that head lines fall on both sides of the 250-byte limit.
std::string random_input(std::mt19937& random) {
    // Built once, on the first call, and shared by all seeds.
    static const std::vector<std::string> pieces = [] {
        std::vector<std::string> all = marker_pieces();
        // "\n" is listed twice to make it twice as likely as each other piece added here. The s
        // suffix keeps "\0" one byte long; as a plain literal it would become an empty string.
        for (const std::string& other :
             {"thumb"s, "th"s, "umb"s, " "s, "x"s, "\n"s, "\n"s, "\r\n"s, "\r"s, "\0"s, "\xc3\xa9"s, "0123456789"s}) {
            all.push_back(other);
        }
        return all;
    }();
    std::string input;
    // Takes 0 to 119 steps, so an empty input can occur too.
    for (int n = static_cast<int>(random() % 120); n > 0; --n) {
        if (random() % 30 == 0) {
            input += std::string(245 + random() % 11, 'h');
            continue;
        }
        input += pieces[random() % pieces.size()];
    }
    // The + 1 allows a position after the last byte and keeps the divisor from being zero when the
    // input is empty.
    if (random() % 8 == 0) {
        // One byte inserted through an iterator: g++ 12 reports a false -Wrestrict
        // overlap for the `insert(position, const char*)` form here.
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(random() % (input.size() + 1)), '\x1a');
    }
    return input;
}

TEST(FilterRecords, MatchesTheReferenceOnRandomInputs) {
    // A capacity allows lines one byte shorter than itself, so 2 leaves one byte. Up to 40, a long
    // run of 'h' stops the filter; from 300 on it fits, and the head limit can decide.
    const std::size_t capacities[] = {2, 5, 17, 40, 300, LINE_BUFFER_SIZE};
    // Small reads split CR LF pairs, markers and multi-byte characters between two reads. The
    // reference is not given the read size, so the result must not depend on it.
    const std::size_t read_sizes[] = {1, 3, 7, 64, LINE_BUFFER_SIZE};
    for (std::uint32_t seed = 1; seed <= 1500; ++seed) {
        // The seed fixes the input, the capacity and the read size, drawn in this order; adding or
        // moving a draw changes what every seed tests.
        std::mt19937 random(seed);
        std::string input = random_input(random);
        std::size_t capacity = capacities[random() % std::size(capacities)];
        std::size_t read_size = read_sizes[random() % std::size(read_sizes)];
        auto [want, want_outcome] = reference::filter_bytes(input, capacity);
        auto [got, got_outcome] = run_filter_on(input, capacity, read_size);
        std::string context = "seed " + std::to_string(seed) + ", capacity " + std::to_string(capacity) +
                              ", read size " + std::to_string(read_size) + ", input \"" + escaped(input) + "\"";
        // Compared in escaped form so that control bytes can be read in a failure report. The
        // ASSERT ends the test at the first seed that differs.
        ASSERT_EQ(escaped(got), escaped(want)) << context;
        bool want_too_long = want_outcome.stop == reference::Stop::line_too_long;
        // The reference has its own stop type, so its result is mapped here; any other stop, such
        // as a write error, fails the test.
        ASSERT_EQ(got_outcome.stop, want_too_long ? FilterStop::line_too_long : FilterStop::end_of_input) << context;
        if (want_too_long) {
            ASSERT_EQ(got_outcome.line_number, want_outcome.line_number) << context;
        }
    }
}

}  // namespace
}  // namespace wiki_filter
