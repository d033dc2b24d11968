// File: text_streams.cpp
//
// Opening and closing the filter's two files; see text_streams.hpp.

#include "text_streams/text_streams.hpp"

namespace wiki_filter {

OpenResult open_streams(TextInput& input, TextOutput& output, const char* input_name, const char* output_name) {
    OpenResult result;
    if (!open_input_file(input_name, input.handle, result.error)) {
        result.failure = OpenFailure::open_input;
        return result;
    }
    SystemError ignored = 0;
    bool created = false;
    if (!open_output_file(output_name, output.handle, created, result.error)) {
        result.failure = OpenFailure::create_output;
        (void)close_file(input.handle, ignored);
        input.handle = INVALID_FILE_HANDLE;
        return result;
    }
    // Opened without truncation, so that a link to the input is caught
    // before a single byte of it is lost; a file whose identity is unknown
    // is not truncated either. The output is taken for this run before
    // anything is read, so that a second run neither empties it nor takes
    // bytes from the first run's input when that is a pipe; and it is
    // emptied only once the input's first read has succeeded. An output
    // that this open made is removed again if a step after the hold fails:
    // only a file held by this run is its own to remove (one that could not
    // be locked may be another run's by now).
    bool same = false;
    OutputHold hold = OutputHold::failed;
    if (!same_file(input.handle, output.handle, same, result.error)) {
        result.failure = OpenFailure::create_output;
    } else if (same) {
        result.failure = OpenFailure::output_is_input;
    } else if ((hold = hold_output_file(output.handle, result.error)) == OutputHold::in_use) {
        result.failure = OpenFailure::output_in_use;
    } else if (hold == OutputHold::failed) {
        result.failure = OpenFailure::create_output;
    } else if (!read_first_block(input)) {
        result.failure = OpenFailure::read_input;
        result.error = input.error;
    } else if (!truncate_output_file(output.handle, result.error)) {
        result.failure = OpenFailure::create_output;
    } else {
        return result;
    }
    if (created && hold == OutputHold::held) {
        discard_created_output(output.handle, output_name);
    } else {
        (void)close_file(output.handle, ignored);
    }
    (void)close_file(input.handle, ignored);
    input.handle = INVALID_FILE_HANDLE;
    output.handle = INVALID_FILE_HANDLE;
    return result;
}

bool close_streams(TextInput& input, TextOutput& output) {
    SystemError ignored = 0;
    (void)close_file(input.handle, ignored);
    return close_file(output.handle, output.error);
}

}  // namespace wiki_filter
