// File: text_streams.hpp
//
// The filter's two files: opening the input and the output, guarding the
// output, and closing both. Reading and writing lines is line_buffer.hpp's.
//
// Example, in a directory that holds "wiki.txt":
//   TextInput input;
//   TextOutput output;
//   if (open_streams(input, output).failure == OpenFailure::none) { ... }

#pragma once

#include "text_streams/line_buffer.hpp"
#include "text_streams/platform.hpp"

namespace wiki_filter {

inline constexpr const char* INPUT_FILE_NAME = "wiki.txt";
inline constexpr const char* OUTPUT_FILE_NAME = "wiki_filtered.txt";

// Why the streams could not be opened.
enum class OpenFailure {
    none,
    open_input,       // the input is missing, unreadable or a directory
    read_input,       // the input opened, but its first read failed
    create_output,    // the output cannot be created, checked against the input, or truncated
    output_is_input,  // the output names the input file
    output_in_use,    // something else holds the output's lock (POSIX; on
                      // Windows the open fails with a sharing violation instead)
};

struct OpenResult {
    OpenFailure failure = OpenFailure::none;
    SystemError error = 0;
};

// open_streams()
//
// Opens `input_name` for reading and `output_name` for writing, in binary
// mode, and reads the input's first block. The output is created if missing
// and emptied if present, but only after each of these has passed, in this
// order, and it is left as it was when one fails (an output this open
// created is removed again, where this run holds it: from step 5 on):
//   1. the input opens (the output is not even opened otherwise);
//   2. the output opens (on a named pipe, this waits for a reader);
//   3. the output is not the input under another name (when that cannot be
//      found out, nothing is emptied either);
//   4. the output is held for this run, so that a second run fails instead of
//      writing over it (see hold_output_file: regular files only);
//   5. the input's first read succeeds (read_first_block).
// On failure nothing is left open and both handles are INVALID_FILE_HANDLE;
// on success the first block waits in the buffer for the first read.
[[nodiscard]] OpenResult open_streams(TextInput& input, TextOutput& output, const char* input_name = INPUT_FILE_NAME,
                                      const char* output_name = OUTPUT_FILE_NAME);

// close_streams()
//
// Closes both files. Returns false when closing the output fails, which can
// be the first report of a lost write, with the system's error in
// `output.error`.
[[nodiscard]] bool close_streams(TextInput& input, TextOutput& output);

}  // namespace wiki_filter
