// File: text_streams.cpp
//
// Opening and closing the filter's two files; see text_streams.hpp.

#include "text_streams/text_streams.hpp"

namespace wiki_filter {

namespace {

void close_quietly(FileHandle& handle) {
    SystemError ignored = 0;
    if (handle != INVALID_FILE_HANDLE) {
        (void)close_file(handle, ignored);
    }
    handle = INVALID_FILE_HANDLE;
}

}  // namespace

OpenResult open_streams(TextInput& input, TextOutput& output, const char* input_name, const char* output_name) {
    OpenResult result;
    if (!open_input_file(input_name, input.handle, result.error)) {
        result.failure = OpenFailure::open_input;
        return result;
    }
    // Every step that can refuse the run comes before the input's first read,
    // so that a refused run takes no byte from a pipe, and nothing new is
    // named and nothing is emptied before that read has succeeded: the output
    // is published by its first write (write_all) or, if none comes, when it
    // is closed. An existing output is checked against the input (a file
    // whose identity is unknown is not emptied either) and taken for this
    // run; a new one cannot be the input, and open_output_file takes it
    // while it has no name yet.
    PendingOutput pending;
    bool same = false;
    OutputHold hold = hold_output_name(output_name, output.folder_lock, result.error);
    if (hold == OutputHold::in_use) {
        result.failure = OpenFailure::output_in_use;
    } else if (hold == OutputHold::failed) {
        result.failure = OpenFailure::create_output;
    } else if (!open_output_file(output_name, pending, result.error)) {
        result.failure =
            result.error == OUTPUT_LINK_REFUSED ? OpenFailure::output_link_refused : OpenFailure::create_output;
    } else if (pending.existing && !same_file(input.handle, pending.handle, same, result.error)) {
        result.failure = OpenFailure::create_output;
    } else if (same) {
        result.failure = OpenFailure::output_is_input;
    } else if (pending.existing && (hold = hold_output_file(pending.handle, result.error)) == OutputHold::in_use) {
        result.failure = OpenFailure::output_in_use;
    } else if (hold == OutputHold::failed) {
        result.failure = OpenFailure::create_output;
    } else if (!read_first_block(input)) {
        result.failure = OpenFailure::read_input;
        result.error = input.error;
    } else {
        output.handle = pending.handle;
        return result;
    }
    abandon_output_file(pending);
    close_quietly(output.folder_lock);
    close_quietly(input.handle);
    return result;
}

bool close_streams(TextInput& input, TextOutput& output) {
    close_quietly(input.handle);
    bool closed = close_output_file(output.handle, output.error);
    output.handle = INVALID_FILE_HANDLE;
    close_quietly(output.folder_lock);  // the run's lock, held to the end
    return closed;
}

}  // namespace wiki_filter
