// File: line_buffer.hpp
//
// The line buffer and everything that relies on its layout (the program's
// one static buffer, or a reader's own of the same size):
// reading the input in blocks into it, handing out whole lines as views into
// it, and writing a line back with its line end in one call. This file fixes
// the byte-level form of both files; text_streams.hpp opens and closes them.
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
// What a caller may rely on:
//   - a Line from read_line() stays valid, and its bytes stay where they are,
//     until the next read; it may be changed in place while it only shrinks;
//   - write_line() writes any Line with CR LF in one write call; a Line
//     read_line() put in the static buffer (shortened or not) costs no copy;
//   - reads are block-sized: each asks for at least min(read size,
//     MIN_READ_SIZE) bytes, whatever the input holds (CRs, over-long lines),
//     and returns what is available, so a pipe that is still being written
//     is served line by line.
// Cost: reading is linear in the input and allocates nothing.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/line.hpp"
#include "text_streams/platform.hpp"

namespace wiki_filter {

// The longest line is LINE_BUFFER_SIZE - 1 bytes: the buffer holds a line and
// the NUL behind it, as a C string would.
inline constexpr std::size_t LINE_BUFFER_SIZE = 1'024'000;
inline constexpr std::size_t MAX_LINE_LENGTH = LINE_BUFFER_SIZE - 1;

// Every output line ends in CR LF.
inline constexpr std::string_view LINE_END = "\r\n";

// The least a read asks for (or the read size, if smaller), so that reads
// stay large whatever the input holds.
inline constexpr std::size_t MIN_READ_SIZE = 64 * 1024;

// The one static buffer: the longest line and the NUL behind it, room for one
// read beyond it, and room for a LINE_END behind the longest line, so that a
// line and its line end leave in one write. The program's memory for lines,
// whatever the input.
inline constexpr std::size_t STATIC_BUFFER_SIZE = LINE_BUFFER_SIZE + MIN_READ_SIZE + LINE_END.size();

// ReadLimits
//
// The longest line the reader takes, and how much it asks for in one read
// call. The program runs with the defaults; tests lower them so that the line
// limit and every block boundary are reached with small inputs. A ReadLimits
// only ever holds values the reader can work with, so that no setting can
// make it write past the buffer or read nothing: limits other than the
// defaults are made by `checked`, which refuses the rest.
class ReadLimits {
public:
    constexpr ReadLimits() = default;

    // Limits with lines of at most capacity - 1 bytes and reads of at most
    // `read_size` bytes; nullopt unless 1 <= capacity <= LINE_BUFFER_SIZE and
    // read_size >= 1.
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

// Why reading stopped. Once a read has failed, every later read fails too.
enum class InputStop {
    none,  // still reading
    end,   // the end of the input (end of file or 0x1A)
    line_too_long,
    read_error,  // `error` holds the system's error
};

// The reader's place in the buffer, kept by line_buffer.cpp alone: callers
// neither read nor change it. [line_start, data_end) holds input bytes not yet
// handed out, already cleared of CRs and cut at 0x1A; [line_start, scanned)
// is known to hold no line feed; [last_line, last_line + last_length) is the
// line read last.
struct BufferPlace {
    std::size_t line_start = 0;
    std::size_t scanned = 0;
    std::size_t data_end = 0;
    std::size_t last_line = 0;
    std::size_t last_length = 0;
    // No more bytes will come from the file: it ended, or a 0x1A was seen.
    bool input_ended = false;
};

// The input stream. The caller opens `handle` (open_streams() does, and
// reads the first block) and may set `limits`, best before the first read;
// the reading functions below keep the rest, which the caller may look at.
struct TextInput {
    FileHandle handle = INVALID_FILE_HANDLE;
    // Where the lines are read into: the one static buffer when null (the
    // filter's), or a block of STATIC_BUFFER_SIZE bytes that the caller owns
    // and keeps for as long as it reads (each of several readers that run at
    // once has its own). Set before the first read.
    char* buffer = nullptr;
    ReadLimits limits;
    // Lines read successfully so far, counted from the start of the input.
    std::int64_t lines_read = 0;
    // Read calls made so far.
    std::int64_t read_calls = 0;
    InputStop stop = InputStop::none;
    SystemError error = 0;
    BufferPlace place;
};

struct TextOutput {
    FileHandle handle = INVALID_FILE_HANDLE;
    SystemError error = 0;
    // The run's lock on the output's name, in its folder (POSIX), held until
    // the streams are closed; see hold_output_name.
    FileHandle folder_lock = INVALID_FILE_HANDLE;
};

// read_first_block()
//
// Reads the first block of the input into the buffer, waiting for it if the
// input is a pipe, so that an input that cannot be read at all is known before
// anything else is done (open_streams() empties the output only after this).
// Returns false on a read error, with `input.stop` and `input.error` set; an
// empty input is no error. Later reads go on from the block.
[[nodiscard]] bool read_first_block(TextInput& input);

// start_with_block()
//
// For a caller that has already taken the first bytes from `input.handle`
// (to see what kind of input it is): puts `block` into the buffer as the
// first block read, under the input byte rules, so that reading goes on as
// if the reader had read it. Only before the first read, with a block of at
// most MIN_READ_SIZE bytes; returns false, and changes nothing, otherwise.
[[nodiscard]] bool start_with_block(TextInput& input, std::string_view block);

// fill_line_buffer()
//
// Reads the next line of the input into the buffer and reports whether the
// read succeeded. On failure `input.stop` says why; every later read fails
// too. The filter skips the lines of a dropped record with it.
[[nodiscard]] bool fill_line_buffer(TextInput& input);

// read_line()
//
// fill_line_buffer(), then the line just read, cut at its first NUL byte, as
// a view into the buffer that stays valid until the next read. After a failed
// read `line` is empty.
//   EXPECT_EQ(lines_of("abc\0def\nxy"s), (std::vector<std::string>{"abc", "xy"}));
[[nodiscard]] bool read_line(TextInput& input, Line& line);

// skip_long_line()
//
// After a read that stopped at a line too long (`input.stop` is
// line_too_long): drops that line, up to and including its line feed, and
// lets reading go on with the line after it, so that a caller that leaves
// such lines out can read past them. The line counts as read. Returns false,
// with `input.stop` set, when the input ends or fails before the line
// feed; and, changing nothing, when the last read did not stop at a line
// too long.
//   EXPECT_EQ(lines_skipping_long_ones("ab\nabcdef\ncd\n", 4), (std::vector<std::string>{"ab", "cd"}));
[[nodiscard]] bool skip_long_line(TextInput& input);

// write_line()
//
// Writes the line and CR LF in one write call, handed to the system before
// the function returns. A line that lies in the buffer with two bytes behind
// it (every Line from read_line(), shortened or not) is written from where it
// is, with the CR LF put into those two bytes for the call and the bytes put
// back after it; any other line is copied first. Returns false on a write
// error, with the system's error in `output.error`.
[[nodiscard]] bool write_line(TextOutput& output, Line line);

}  // namespace wiki_filter
