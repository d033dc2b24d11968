// File: filter_driver.hpp
//
// The filter's entry point and its one loop. The input is a sequence of
// three-line records, framed by position alone: a head line, a text line and
// a closing line. A record whose head line is longer than MAX_HEAD_LINE_LENGTH
// bytes is dropped whole (record_rules.hpp); every other record is written
// with its text line cleaned of the marker word. A record cut short by the end of the input is
// handled as far as it goes.
//
// Example (run_filter_on() is the tests' helper that filters bytes through
// scratch files): a kept record and one with a 251-byte title give
//   EXPECT_EQ(run_filter_on("Cat\n[[cat.jpg|thumb|A cat]]\n\n" + std::string(251, 'h') + "\nt\nc\n").first,
//             "Cat\r\n[[cat.jpg|()|A cat]]\r\n\r\n");

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "record_filter/record_rules.hpp"
#include "text_streams/text_streams.hpp"

namespace wiki_filter {

// How a run of the filter ended.
enum class FilterStop {
    end_of_input,  // success
    line_too_long,
    read_error,
    write_error,
};

struct FilterOutcome {
    FilterStop stop = FilterStop::end_of_input;
    std::int64_t line_number = 0;  // the line that stopped the run, counted from 1
    SystemError error = 0;
};

// filter_records()
//
// Copies the records of `input` to `output` as described above, until the end
// of the input or the first failure. Each kept line is written before the
// next one is read.
[[nodiscard]] FilterOutcome filter_records(TextInput& input, TextOutput& output);

// outcome_after_close()
//
// The outcome of a run once its output has been closed (`output_closed`
// false, with the system's `close_error`, when that failed): a failed close
// after a run that went well is a failed write, as it can be the first report
// of a lost one (on a network file system, say); an earlier failure stays the
// one reported.
[[nodiscard]] FilterOutcome outcome_after_close(FilterOutcome outcome, bool output_closed, SystemError close_error);

// failure_message()
//
// The one-line message for a failed run, without the program name, e.g.
// `cannot open "wiki.txt": No such file or directory`; empty on success.
[[nodiscard]] std::string failure_message(const OpenResult& opened, const FilterOutcome& outcome);

// run_filter()
//
// The whole program: opens INPUT_FILE_NAME and OUTPUT_FILE_NAME in the working
// directory, filters, and closes them. Returns the exit status: 0 on success;
// on a failure it prints one line "wiki_filter: <what>" on stderr and returns
// 1. Whatever was written before a failure stays written.
[[nodiscard]] int run_filter();

}  // namespace wiki_filter
