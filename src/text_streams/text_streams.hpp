// File: text_streams.hpp
//
// All input and output of the filter: the two files, the one static line
// buffer, reading lines and writing them back. This file fixes the byte-level
// form of both files.
//
// Input bytes, as they arrive from the file in blocks:
//   - every carriage return (0x0D) is removed, wherever it stands, so CR LF and
//     a lone LF both end a line and a lone CR joins its neighbours;
//   - the first 0x1A ends the input: it and every byte after it are never read;
//   - every other byte passes unchanged.
// Lines are split at line feeds. A line of the input may hold at most
// MAX_LINE_LENGTH bytes (counted after the rules above); a longer one fails its
// read and ends the input. A last line without a line feed is a line too, and
// one of exactly MAX_LINE_LENGTH bytes is read whole. A NUL byte cuts the line
// handed out by `read_line` there: the bytes from the NUL to the line feed are
// dropped (they still count towards the length limit).
//
// Output: each line is written with CR LF behind it, in one write call, before
// the next line is read; nothing else is added.
//
// Example: the input "a\r\nb\rc\0d\ne" gives the lines "a", "bc" and "e",
// written back as "a\r\nbc\r\ne\r\n".
//
// Cost: reading is linear in the input and allocates nothing. Lines are handed
// out as views into `line_buffer`, which receives large reads; a read returns
// what is available, so a pipe that is still being written is served line by
// line.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "text_streams/line.hpp"
#include "text_streams/platform_files.hpp"

inline constexpr const char* INPUT_FILE_NAME = "wiki.txt";
inline constexpr const char* OUTPUT_FILE_NAME = "wiki_filtered.txt";

// The line buffer holds one line and the NUL behind it, so a line has at most
// LINE_BUFFER_SIZE - 1 bytes.
inline constexpr std::size_t LINE_BUFFER_SIZE = 1'024'000;
inline constexpr std::size_t MAX_LINE_LENGTH = LINE_BUFFER_SIZE - 1;

// Every output line ends in CR LF.
inline constexpr std::string_view LINE_END = "\r\n";

// The buffer: LINE_BUFFER_SIZE bytes of input, and room for one LINE_END behind
// the longest line so that a line and its line end leave in one write.
extern char line_buffer[LINE_BUFFER_SIZE + LINE_END.size()];

// Why reading stopped. Once a read has failed, every later read fails too.
enum class InputStop {
    none,  // still reading
    end,   // the end of the input (end of file or 0x1A)
    line_too_long,
    read_error,  // `error` holds the system's error
};

// ReadLimits
//
// How much of `line_buffer` the reader uses and how much it asks for in one
// read call. The program runs with the defaults; tests lower them so that the
// line limit and every block boundary are reached with small inputs. A
// ReadLimits only ever holds values the reader can work with, so that no
// setting can make it write past the buffer or read nothing: limits other
// than the defaults are made by `checked`, which refuses the rest.
class ReadLimits {
public:
    constexpr ReadLimits() = default;

    // Limits with `capacity` bytes of the buffer in use (a line may hold
    // capacity - 1 bytes) and reads of at most `read_size` bytes; nullopt
    // unless 1 <= capacity <= LINE_BUFFER_SIZE and read_size >= 1.
    [[nodiscard]] static constexpr std::optional<ReadLimits> checked(std::size_t capacity, std::size_t read_size) {
        if (capacity < 1 || capacity > LINE_BUFFER_SIZE || read_size < 1) {
            return std::nullopt;
        }
        ReadLimits limits;
        limits.capacity_ = capacity;
        limits.read_size_ = read_size;
        return limits;
    }

    [[nodiscard]] constexpr std::size_t capacity() const { return capacity_; }
    [[nodiscard]] constexpr std::size_t read_size() const { return read_size_; }

private:
    std::size_t capacity_ = LINE_BUFFER_SIZE;
    std::size_t read_size_ = LINE_BUFFER_SIZE;
};

// The state of the input stream. Positions are indexes into `line_buffer`:
// [line_start, data_end) holds input bytes not yet handed out, already cleared
// of CRs and cut at 0x1A; [line_start, scanned) is known to hold no line feed.
struct TextInput {
    FileHandle handle = INVALID_FILE_HANDLE;
    ReadLimits limits;

    std::size_t line_start = 0;
    std::size_t scanned = 0;
    std::size_t data_end = 0;
    // The last line read by fill_line_buffer: [last_line, last_line + last_length).
    std::size_t last_line = 0;
    std::size_t last_length = 0;
    // Lines read successfully so far, counted from the start of the input.
    std::int64_t lines_read = 0;
    // No more bytes will come from the file: it ended, or a 0x1A was seen.
    bool input_ended = false;
    InputStop stop = InputStop::none;
    SystemError error = 0;
};

struct TextOutput {
    FileHandle handle = INVALID_FILE_HANDLE;
    SystemError error = 0;
};

// Why the streams could not be opened.
enum class OpenFailure {
    none,
    open_input,       // the input is missing, unreadable or a directory
    create_output,    // the output cannot be created, checked against the input, or truncated
    output_is_input,  // the output names the input file
    output_in_use,    // another run holds the output (POSIX; on Windows the
                      // open fails with a sharing violation instead)
};

struct OpenResult {
    OpenFailure failure = OpenFailure::none;
    SystemError error = 0;
};

// open_streams()
//
// Opens `input_name` for reading and `output_name` for writing, in binary
// mode. The input is opened first and the output is not touched when that
// fails. The output is created if missing and truncated to empty if present,
// but only after checking that it is not the input file under another name
// (when that cannot be checked, nothing is truncated) and after taking it
// for this run, so that a second run fails instead of writing over it (see
// hold_output_file). On failure nothing is left open and both handles
// are INVALID_FILE_HANDLE.
[[nodiscard]] OpenResult open_streams(TextInput& input, TextOutput& output, const char* input_name = INPUT_FILE_NAME,
                                      const char* output_name = OUTPUT_FILE_NAME);

// fill_line_buffer()
//
// Reads the next line of the input into `line_buffer` and reports whether the
// read succeeded. On failure `input.stop` says why; every later read fails too.
[[nodiscard]] bool fill_line_buffer(TextInput& input);

// read_line()
//
// fill_line_buffer(), then the line just read, cut at its first NUL byte, as a
// view into `line_buffer` that stays valid until the next read.
// EXPECT: "abc\0def\n" reads as the Line "abc".
[[nodiscard]] bool read_line(TextInput& input, Line& line);

// write_line()
//
// Writes the line and CR LF in one write call, handed to the system before
// the function returns. `line` must lie in `line_buffer`, as every Line from
// read_line does (it may have been shortened since). Returns false on a write
// error, with the system's error in `output.error`.
[[nodiscard]] bool write_line(TextOutput& output, Line line);

// close_streams()
//
// Closes both files. Returns false when closing the output fails, which can
// be the first report of a lost write.
[[nodiscard]] bool close_streams(TextInput& input, TextOutput& output);
