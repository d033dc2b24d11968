// File: filter_driver.cpp

#include "record_filter/filter_driver.hpp"

#include "record_filter/marker_cleanup.hpp"

namespace wiki_filter {
namespace {

// Runs the filter from opening the streams to the exit status. Lines pass one at a time from the
// input to the output, and a line's position in its group of three decides whether it is tested
// for length, cleaned or copied as it is. The way the loop ended travels as a FilterOutcome, which
// the result of the close may replace, and is then turned into a message. An empty message is what
// marks success, so the message text and the exit status cannot disagree.
std::string quoted(const char* name) {
    return std::string("\"") + name + "\"";
}

}  // namespace

FilterOutcome filter_records(TextInput& input, TextOutput& output) {
    std::int64_t line_number = 0;
    Line line;
    for (;;) {
        bool read = read_line(input, line);
        ++line_number;
        if (!read) {
            break;
        }
        if (line_number % RECORD_LINES == 1 && !head_line_kept(line.length)) {
            // Drop the whole record. A failure while skipping shows at the
            // next read, which then fails too.
            (void)fill_line_buffer(input);
            (void)fill_line_buffer(input);
            line_number += RECORD_LINES - 1;
            continue;
        }
        // Only kept records get here, since a dropped one has already been passed over whole.
        if (line_number % RECORD_LINES == 2) {
            clean_text_line(line);
        }
        if (!write_line(output, line)) {
            return {FilterStop::write_error, line_number, output.error};
        }
    }
    // The input counts its own lines, which also covers a failure while a
    // dropped record was skipped.
    std::int64_t failed_line = input.lines_read + 1;
    switch (input.stop) {
        case InputStop::line_too_long:
            return {FilterStop::line_too_long, failed_line, 0};
        case InputStop::read_error:
            return {FilterStop::read_error, failed_line, input.error};
        default:
            return {FilterStop::end_of_input, failed_line, 0};
    }
}

FilterOutcome outcome_after_close(FilterOutcome outcome, bool output_closed, SystemError close_error) {
    // Line number 0 stands for no particular line; the message for a write error does not use it.
    if (!output_closed && outcome.stop == FilterStop::end_of_input) {
        return {FilterStop::write_error, 0, close_error};
    }
    return outcome;
}

std::string failure_message(const OpenResult& opened, const FilterOutcome& outcome) {
    switch (opened.failure) {
        case OpenFailure::open_input:
            return "cannot open " + quoted(INPUT_FILE_NAME) + ": " + system_error_text(opened.error);
        case OpenFailure::read_input:
            return "cannot read " + quoted(INPUT_FILE_NAME) + ": " + system_error_text(opened.error);
        case OpenFailure::create_output:
            return "cannot create " + quoted(OUTPUT_FILE_NAME) + ": " + system_error_text(opened.error);
        case OpenFailure::output_is_input:
            return quoted(OUTPUT_FILE_NAME) + " is the input file; refusing to overwrite it";
        case OpenFailure::output_in_use:
            return "cannot create " + quoted(OUTPUT_FILE_NAME) + ": in use by another run";
        case OpenFailure::output_link_refused:
            return quoted(OUTPUT_FILE_NAME) +
                   " leads through another user's symbolic link in a sticky, world-writable folder; refusing to "
                   "follow it";
        // A failed opening has returned by now, so the outcome is looked at only for a run that
        // took place.
        case OpenFailure::none:
            break;
    }
    switch (outcome.stop) {
        case FilterStop::line_too_long:
            return "line " + std::to_string(outcome.line_number) + " of " + quoted(INPUT_FILE_NAME) +
                   " is longer than " + std::to_string(MAX_LINE_LENGTH) + " bytes; stopped there";
        case FilterStop::read_error:
            return "cannot read " + quoted(INPUT_FILE_NAME) + ": " + system_error_text(outcome.error);
        case FilterStop::write_error:
            // The output's publishing and its last check fail as writes do.
            switch (outcome.error & OUTPUT_ERROR_KIND) {
                case OUTPUT_NOT_CREATED:
                    return "cannot create " + quoted(OUTPUT_FILE_NAME) + ": " +
                           system_error_text(outcome.error & OUTPUT_ERROR_CAUSE);
                case OUTPUT_MOVED_BEFORE_WRITE:
                    return quoted(OUTPUT_FILE_NAME) +
                           " was moved, removed or replaced before the run wrote to it; nothing was written";
                case OUTPUT_MOVED_AFTER_WRITE:
                    return quoted(OUTPUT_FILE_NAME) +
                           " was moved, removed or replaced while the run wrote it; the output is not at that name";
                default:
                    return "cannot write " + quoted(OUTPUT_FILE_NAME) + ": " + system_error_text(outcome.error);
            }
        case FilterStop::end_of_input:
            break;
    }
    // Whatever reaches this point counts as success in run_filter(), so a new kind of failure
    // needs its own message above or the program would exit with 0.
    return {};
}

int run_filter() {
    report_failed_writes();
    TextInput input;
    TextOutput output;
    OpenResult opened = open_streams(input, output);
    // Stays at its default, end_of_input, when opening fails, so that only the opening failure is
    // reported.
    FilterOutcome outcome;
    if (opened.failure == OpenFailure::none) {
        outcome = filter_records(input, output);
        // Closed in a statement of its own because output.error must be read after the close; as
        // arguments of one call, the two could be evaluated in either order.
        bool closed = close_streams(input, output);
        outcome = outcome_after_close(outcome, closed, output.error);
    }
    std::string message = failure_message(opened, outcome);
    if (message.empty()) {
        return 0;
    }
    write_error_line("wiki_filter: " + message);
    return 1;
}

}  // namespace wiki_filter
