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
    create_output,    // the output cannot be created, checked against the input, named or truncated
    output_is_input,  // the output names the input file
    output_in_use,    // something else holds the lock of the output or its folder
                      // (POSIX; on Windows the open fails with a sharing
                      // violation instead)
};

struct OpenResult {
    OpenFailure failure = OpenFailure::none;
    SystemError error = 0;
};

// open_streams()
//
// Opens `input_name` for reading and `output_name` for writing, in binary
// mode, and reads the input's first block. Each of these steps must pass, in
// this order, and when one fails the output is left as it was, and where
// there was none, none is left: nothing is ever removed by name.
//   1. the input opens (nothing else is touched otherwise);
//   2. the run takes the lock on the output's folder, so that a second run
//      fails here, before it opens anything more or reads a byte (POSIX; see
//      hold_output_folder);
//   3. the output opens: an existing one as it is (on a named pipe, this
//      waits for a reader); a new one with no name yet on Linux, or, on
//      Windows, made now and removed through its handle if a later step fails;
//   4. an existing output is not the input under another name (when that
//      cannot be found out, nothing is emptied either);
//   5. the output is held for this run (see hold_output_file: regular files);
//   6. the input's first read succeeds (read_first_block);
//   7. the output is published: an existing one emptied, a new one named.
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
