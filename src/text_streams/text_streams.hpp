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
    open_input,           // the input is missing, unreadable or a directory
    read_input,           // the input opened, but its first read failed
    create_output,        // the output cannot be created, checked against the input, named or truncated
    output_is_input,      // the output names the input file
    output_link_refused,  // POSIX: the output's name leads through another user's
                          // symbolic link in a sticky, world-writable folder
    output_in_use,        // something else holds the lock of the output or its folder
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
//   2. the run takes the lock on the output's name, so that a second run on
//      the same output fails here, before it opens anything more or reads a
//      byte, and removes what runs killed on it left (POSIX; see
//      hold_output_name);
//   3. the output opens: an existing one as it is (on a named pipe, this
//      waits for a reader); a new one with no name yet on Linux (or a file
//      of the run's own made and removed, where there are no unnamed files),
//      or, on Windows, made now and marked to be deleted with its handle;
//      a symbolic link in a sticky, world-writable folder is followed only
//      on the kernel's rule (see open_output_file);
//   4. an existing output is not the input under another name (when that
//      cannot be found out, nothing is emptied either);
//   5. an existing output is held for this run (see hold_output_file:
//      regular files; a new one was held when it was made);
//   6. the input's first read succeeds (read_first_block).
// On failure nothing is left open and both handles are INVALID_FILE_HANDLE;
// on success the first block waits in the buffer for the first read, and
// the output waits for its first write, which publishes it: an existing one
// is checked to be still the file at its name and emptied, a new one is
// named once that write succeeded (see write_all in platform.hpp).
[[nodiscard]] OpenResult open_streams(TextInput& input, TextOutput& output, const char* input_name = INPUT_FILE_NAME,
                                      const char* output_name = OUTPUT_FILE_NAME);

// close_streams()
//
// Closes both files. The output is published first if the run wrote
// nothing, and checked to be still the file at its name (see
// close_output_file). Returns false when that or closing the output fails,
// which can be the first report of a lost write, with the error in
// `output.error` (an OUTPUT_* error of platform.hpp, or the system's).
[[nodiscard]] bool close_streams(TextInput& input, TextOutput& output);

}  // namespace wiki_filter
