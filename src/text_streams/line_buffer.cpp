// File: line_buffer.cpp
//
// Line input and output over the one static line buffer; see line_buffer.hpp
// for the byte rules and what a caller may rely on.

#include "text_streams/line_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace wiki_filter {
namespace {

constexpr char LINE_FEED = '\n';
constexpr char CARRIAGE_RETURN = '\r';
constexpr char END_OF_INPUT_MARK = '\x1a';

// The buffer has MIN_READ_SIZE of room beyond the longest line, so that a
// read behind a line of the maximum length is as large as any other; the
// unfinished tail is moved to the front once less than this is free behind it.
alignas(64) char line_buffer[STATIC_BUFFER_SIZE];

// The bytes a reader reads into: its own buffer, or the one static buffer.
char* bytes_of(const TextInput& input) {
    return input.buffer != nullptr ? input.buffer : line_buffer;
}

// The room a read fills at the least.
std::size_t read_reserve(const TextInput& input) {
    return std::min(input.limits.read_size(), MIN_READ_SIZE);
}

// Where the bytes of the input may go: a line of capacity - 1 bytes and its
// line feed, and a reserve behind them.
std::size_t buffer_end(const TextInput& input) {
    return input.limits.capacity() + read_reserve(input);
}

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
    BufferPlace& place = input.place;
    std::size_t tail = place.data_end - place.line_start;
    if (input.buffer == nullptr) {
        // Named as the array, so that a hardened build's C library checks
        // the move against the buffer's size (__memmove_chk).
        std::memmove(line_buffer, line_buffer + place.line_start, tail);
    } else {
        std::memmove(input.buffer, input.buffer + place.line_start, tail);
    }
    place.scanned -= place.line_start;
    place.line_start = 0;
    place.data_end = tail;
}

// Reads one block behind the data in the buffer. Sets input_ended at the end
// of the file, or stop on a read error. The data ends before buffer_end():
// the tail of a line that fits ends before it by more than the reserve, and
// fill_line_buffer moves any other tail to the front first.
void read_block(TextInput& input) {
    BufferPlace& place = input.place;
    std::size_t room = std::min(buffer_end(input) - place.data_end, input.limits.read_size());
    char* block = bytes_of(input) + place.data_end;
    for (;;) {
        ++input.read_calls;
        std::ptrdiff_t got = read_some(input.handle, block, room, input.error);
        if (got < 0) {
            input.stop = InputStop::read_error;
            return;
        }
        if (got == 0) {
            place.input_ended = true;
            return;
        }
        std::size_t kept = apply_input_byte_rules(block, static_cast<std::size_t>(got), place.input_ended);
        place.data_end += kept;
        // A block of nothing but CRs delivers no byte: read on, unless the
        // block ended the input.
        if (kept > 0 || place.input_ended) {
            return;
        }
    }
}

// Records [start, start + length) as the line just read; `next` is where the
// following line starts.
bool hand_out_line(TextInput& input, std::size_t start, std::size_t length, std::size_t next) {
    BufferPlace& place = input.place;
    place.last_line = start;
    place.last_length = length;
    place.line_start = next;
    place.scanned = next;
    ++input.lines_read;
    return true;
}

bool stop_reading(TextInput& input, InputStop why) {
    input.stop = why;
    return false;
}

}  // namespace

bool read_first_block(TextInput& input) {
    const BufferPlace& place = input.place;
    if (input.stop == InputStop::none && place.data_end == 0 && !place.input_ended) {
        read_block(input);
    }
    return input.stop != InputStop::read_error;
}

bool start_with_block(TextInput& input, std::string_view block) {
    BufferPlace& place = input.place;
    if (input.stop != InputStop::none || input.read_calls != 0 || place.data_end != 0 || place.input_ended ||
        block.size() > MIN_READ_SIZE) {
        return false;
    }
    std::memcpy(bytes_of(input), block.data(), block.size());
    place.data_end = apply_input_byte_rules(bytes_of(input), block.size(), place.input_ended);
    return true;
}

bool fill_line_buffer(TextInput& input) {
    if (input.stop != InputStop::none) {
        return false;
    }
    BufferPlace& place = input.place;
    const std::size_t capacity = input.limits.capacity();
    const char* const bytes = bytes_of(input);
    for (;;) {
        std::size_t unscanned = place.data_end - place.scanned;
        if (const void* found = std::memchr(bytes + place.scanned, LINE_FEED, unscanned)) {
            std::size_t line_feed = static_cast<std::size_t>(static_cast<const char*>(found) - bytes);
            std::size_t length = line_feed - place.line_start;
            if (length >= capacity) {
                return stop_reading(input, InputStop::line_too_long);
            }
            return hand_out_line(input, place.line_start, length, line_feed + 1);
        }
        place.scanned = place.data_end;
        std::size_t tail = place.data_end - place.line_start;
        // A line of exactly capacity - 1 bytes is read whole, also at the end
        // of the input; one byte more, and it does not fit.
        if (tail >= capacity) {
            return stop_reading(input, InputStop::line_too_long);
        }
        if (place.input_ended) {
            if (tail > 0) {  // a last line without a line feed
                return hand_out_line(input, place.line_start, tail, place.data_end);
            }
            return stop_reading(input, InputStop::end);
        }
        // Written without a subtraction: limits lowered after some input was
        // read may leave data behind buffer_end(), and then the tail must move.
        if (place.line_start > 0 && place.data_end + read_reserve(input) > buffer_end(input)) {
            move_tail_to_front(input);
        }
        read_block(input);
        if (input.stop != InputStop::none) {
            return false;
        }
    }
}

bool read_line(TextInput& input, Line& line) {
    if (!fill_line_buffer(input)) {
        line = Line{};
        return false;
    }
    char* start = bytes_of(input) + input.place.last_line;
    std::size_t length = input.place.last_length;
    if (const void* nul = std::memchr(start, '\0', length)) {
        length = static_cast<std::size_t>(static_cast<const char*>(nul) - start);
    }
    line = Line{start, length};
    return true;
}

bool skip_long_line(TextInput& input) {
    if (input.stop != InputStop::line_too_long) {
        return false;
    }
    input.stop = InputStop::none;
    BufferPlace& place = input.place;
    const char* const bytes = bytes_of(input);
    for (;;) {
        // The line's bytes before `scanned` hold no line feed; a line feed
        // may already wait behind them, when the line was found too long by
        // its line feed's place.
        std::size_t unscanned = place.data_end - place.scanned;
        if (const void* found = std::memchr(bytes + place.scanned, LINE_FEED, unscanned)) {
            std::size_t next = static_cast<std::size_t>(static_cast<const char*>(found) - bytes) + 1;
            return hand_out_line(input, next, 0, next);
        }
        // Nothing of the line is kept: the buffer starts again at its front.
        place.line_start = place.scanned = place.data_end = 0;
        if (place.input_ended) {
            return stop_reading(input, InputStop::end);
        }
        read_block(input);
        if (input.stop != InputStop::none) {
            return false;
        }
    }
}

bool write_line(TextOutput& output, Line line) {
    // A line with two bytes of the buffer behind it (its own line feed and
    // the byte after, or bytes the clean-up freed) gets the line end there,
    // so that one write call carries both from where they are; the bytes are
    // put back afterwards. Checked on every call: two comparisons beside a
    // system call.
    const auto start = reinterpret_cast<std::uintptr_t>(line.bytes);
    const auto buffer_start = reinterpret_cast<std::uintptr_t>(line_buffer);
    constexpr std::size_t LAST_LINE_END = sizeof line_buffer - LINE_END.size();
    if (start < buffer_start || start - buffer_start > LAST_LINE_END ||
        line.length > LAST_LINE_END - (start - buffer_start)) {
        std::string whole(as_view(line));
        whole += LINE_END;
        return write_all(output.handle, whole.data(), whole.size(), output.error);
    }
    char* end = line.bytes + line.length;
    char saved[LINE_END.size()];
    std::memcpy(saved, end, LINE_END.size());
    std::memcpy(end, LINE_END.data(), LINE_END.size());
    bool written = write_all(output.handle, line.bytes, line.length + LINE_END.size(), output.error);
    std::memcpy(end, saved, LINE_END.size());
    return written;
}

}  // namespace wiki_filter
