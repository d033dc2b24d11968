// File: text_streams.cpp
//
// Line input and output over the one static line buffer; see text_streams.hpp
// for the byte rules.

#include "text_streams/text_streams.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

alignas(64) char line_buffer[LINE_BUFFER_SIZE + LINE_END.size()];

namespace {

constexpr char LINE_FEED = '\n';
constexpr char CARRIAGE_RETURN = '\r';
constexpr char END_OF_INPUT_MARK = '\x1a';

// The unfinished tail of the buffer is moved to the front once fewer than this
// many bytes are free behind it, so that reads stay large (64 KiB and more per
// call) without moving the tail after every short read.
constexpr std::size_t MIN_READ_SIZE = 64 * 1024;

// Applies the input byte rules to a block just read: cuts it at the first
// 0x1A (and marks the input as ended), then removes every CR, in place.
// Returns the block's new size. Linear: one memchr pass per rule, and the
// bytes between CRs move once.
std::size_t apply_input_byte_rules(char* block, std::size_t size, bool& input_ended) {
    if (const void* mark = std::memchr(block, END_OF_INPUT_MARK, size)) {
        size = static_cast<std::size_t>(static_cast<const char*>(mark) - block);
        input_ended = true;
    }
    char* carriage_return = static_cast<char*>(std::memchr(block, CARRIAGE_RETURN, size));
    if (carriage_return == nullptr) {
        return size;  // the common case with LF line ends: nothing moves
    }
    char* const end = block + size;
    char* kept_end = carriage_return;
    const char* next = carriage_return + 1;
    while (next < end) {
        const char* following =
            static_cast<const char*>(std::memchr(next, CARRIAGE_RETURN, static_cast<std::size_t>(end - next)));
        const char* run_end = following != nullptr ? following : end;
        std::size_t run = static_cast<std::size_t>(run_end - next);
        std::memmove(kept_end, next, run);
        kept_end += run;
        next = run_end + 1;
    }
    return static_cast<std::size_t>(kept_end - block);
}

// Moves the unfinished tail [line_start, data_end) to the front of the buffer.
void move_tail_to_front(TextInput& input) {
    std::size_t tail = input.data_end - input.line_start;
    std::memmove(line_buffer, line_buffer + input.line_start, tail);
    input.scanned -= input.line_start;
    input.line_start = 0;
    input.data_end = tail;
}

// Reads one block behind the data in the buffer. Sets input_ended at the end
// of the file, or stop on a read error.
void read_block(TextInput& input) {
    std::size_t room = std::min(input.limits.capacity() - input.data_end, input.limits.read_size());
    char* block = line_buffer + input.data_end;
    for (;;) {
        std::ptrdiff_t got = read_some(input.handle, block, room, input.error);
        if (got < 0) {
            input.stop = InputStop::read_error;
            return;
        }
        if (got == 0) {
            input.input_ended = true;
            return;
        }
        std::size_t kept = apply_input_byte_rules(block, static_cast<std::size_t>(got), input.input_ended);
        input.data_end += kept;
        // A block of nothing but CRs delivers no byte: read on, unless the
        // block ended the input.
        if (kept > 0 || input.input_ended) {
            return;
        }
    }
}

// Records [start, start + length) as the line just read; `next` is where the
// following line starts.
bool hand_out_line(TextInput& input, std::size_t start, std::size_t length, std::size_t next) {
    input.last_line = start;
    input.last_length = length;
    input.line_start = next;
    input.scanned = next;
    ++input.lines_read;
    return true;
}

}  // namespace

OpenResult open_streams(TextInput& input, TextOutput& output, const char* input_name, const char* output_name) {
    OpenResult result;
    if (!open_input_file(input_name, input.handle, result.error)) {
        result.failure = OpenFailure::open_input;
        return result;
    }
    SystemError ignored = 0;
    if (!open_output_file(output_name, output.handle, result.error)) {
        result.failure = OpenFailure::create_output;
        (void)close_file(input.handle, ignored);
        input.handle = INVALID_FILE_HANDLE;
        return result;
    }
    // Opened without truncation, so that a link to the input is caught
    // before a single byte of it is lost; a file whose identity is unknown
    // is not truncated either. The output is taken for this run before it is
    // emptied, so that a second run leaves it whole.
    bool same = false;
    OutputHold hold = OutputHold::held;
    if (!same_file(input.handle, output.handle, same, result.error)) {
        result.failure = OpenFailure::create_output;
    } else if (same) {
        result.failure = OpenFailure::output_is_input;
    } else if ((hold = hold_output_file(output.handle, result.error)) != OutputHold::held) {
        result.failure = hold == OutputHold::in_use ? OpenFailure::output_in_use : OpenFailure::create_output;
    } else if (!truncate_output_file(output.handle, result.error)) {
        result.failure = OpenFailure::create_output;
    } else {
        return result;
    }
    (void)close_file(output.handle, ignored);
    (void)close_file(input.handle, ignored);
    input.handle = INVALID_FILE_HANDLE;
    output.handle = INVALID_FILE_HANDLE;
    return result;
}

bool fill_line_buffer(TextInput& input) {
    if (input.stop != InputStop::none) {
        return false;
    }
    for (;;) {
        std::size_t unscanned = input.data_end - input.scanned;
        if (const void* found = std::memchr(line_buffer + input.scanned, LINE_FEED, unscanned)) {
            std::size_t line_feed = static_cast<std::size_t>(static_cast<const char*>(found) - line_buffer);
            return hand_out_line(input, input.line_start, line_feed - input.line_start, line_feed + 1);
        }
        input.scanned = input.data_end;
        std::size_t tail = input.data_end - input.line_start;
        if (input.input_ended) {
            if (tail > 0) {  // a last line without a line feed
                return hand_out_line(input, input.line_start, tail, input.data_end);
            }
            input.stop = InputStop::end;
            return false;
        }
        // The end of the input is tested first: a last line of exactly
        // capacity - 1 bytes is still read. A full buffer without a line feed
        // means the line has more bytes than fit.
        if (tail >= input.limits.capacity()) {
            input.stop = InputStop::line_too_long;
            return false;
        }
        if (input.line_start > 0 && input.limits.capacity() - input.data_end < MIN_READ_SIZE) {
            move_tail_to_front(input);
        }
        read_block(input);
        if (input.stop != InputStop::none) {
            return false;
        }
    }
}

bool read_line(TextInput& input, Line& line) {
    bool read = fill_line_buffer(input);
    char* start = line_buffer + input.last_line;
    std::size_t length = input.last_length;
    if (const void* nul = std::memchr(start, '\0', length)) {
        length = static_cast<std::size_t>(static_cast<const char*>(nul) - start);
    }
    line = Line{start, read ? length : 0};
    return read;
}

bool write_line(TextOutput& output, Line line) {
    // The line end goes into the two bytes behind the line (its own line feed
    // and the byte after, or bytes the clean-up freed), so that one write
    // call carries both; the bytes are put back afterwards.
    char* end = line.bytes + line.length;
    assert(line.bytes >= line_buffer && end + LINE_END.size() <= line_buffer + sizeof line_buffer);
    char saved[LINE_END.size()];
    std::memcpy(saved, end, LINE_END.size());
    std::memcpy(end, LINE_END.data(), LINE_END.size());
    bool written = write_all(output.handle, line.bytes, line.length + LINE_END.size(), output.error);
    std::memcpy(end, saved, LINE_END.size());
    return written;
}

bool close_streams(TextInput& input, TextOutput& output) {
    SystemError ignored = 0;
    (void)close_file(input.handle, ignored);
    return close_file(output.handle, output.error);
}
