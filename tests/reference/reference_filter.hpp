// File: reference_filter.hpp
//
// The filter written as plainly as possible, to check the fast code against:
// the text-mode reader takes one byte at a time, the get-line follows its rules
// step by step with stream flags, each line is copied into a string of its own,
// and each clean-up rule searches from position 0, replaces, and repeats.
// Nothing here is fast, and nothing here shares code with the program.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace wiki_filter::reference {

inline constexpr std::size_t LINE_BUFFER_SIZE = 1'024'000;

// Find from 0, replace, repeat, until none is left or `limit` are made.
inline void replace_all_bounded(std::string& subject, std::string replacement, std::string pattern, int limit) {
    if (subject.empty()) {
        return;
    }
    for (int count = 0; count != limit; ++count) {
        std::size_t position = subject.find(pattern, 0);
        if (position == std::string::npos) {
            break;
        }
        subject.replace(position, pattern.size(), replacement);
    }
}

inline void clean_text_line(std::string& line) {
    static const std::pair<const char*, const char*> rules[] = {
        {"thumb ", ""}, {"thumb<", "<"}, {"thumb]", "]"}, {"thumb(", "("}, {"thumb.", "."}, {"thumb", "()"},
    };
    for (const auto& [pattern, replacement] : rules) {
        replace_all_bounded(line, replacement, pattern, 100);
    }
}

// Text-mode input over a source of raw bytes: `next_raw()` returns a byte
// (0-255) or -1 at the end. Every CR is dropped; the first 0x1A ends the input.
template <class NextRawByte>
class TextModeInput {
public:
    explicit TextModeInput(NextRawByte next_raw) : next_raw_(std::move(next_raw)) {}

    // The next byte without taking it, or -1 at the end.
    int peek() {
        if (!has_peeked_) {
            peeked_ = fetch();
            has_peeked_ = true;
        }
        return peeked_;
    }
    void take() { has_peeked_ = false; }

private:
    int fetch() {
        for (;;) {
            if (ended_) {
                return -1;
            }
            int byte = next_raw_();
            if (byte == -1 || byte == 0x1A) {
                ended_ = true;
                return -1;
            }
            if (byte != '\r') {
                return byte;
            }
        }
    }

    NextRawByte next_raw_;
    bool ended_ = false;
    bool has_peeked_ = false;
    int peeked_ = -1;
};

// The stream flags of the get-line.
struct StreamFlags {
    bool end_of_file = false;
    bool fail = false;
};

// Reads one line into `buffer`, which may hold capacity - 1 bytes and the NUL
// behind them, step by step. Returns true unless fail is set.
template <class Input>
bool get_line(Input& input, StreamFlags& flags, std::string& buffer, std::size_t capacity) {
    buffer.clear();
    bool took_any = false;
    if (flags.end_of_file || flags.fail) {
        flags.fail = true;
    } else {
        for (;;) {
            int byte = input.peek();
            if (byte == -1) {
                flags.end_of_file = true;
                break;
            }
            if (byte == '\n') {
                input.take();
                took_any = true;
                break;
            }
            if (buffer.size() == capacity - 1) {
                flags.fail = true;
                break;
            }
            input.take();
            took_any = true;
            buffer.push_back(static_cast<char>(byte));
        }
        if (!took_any) {
            flags.fail = true;
        }
    }
    return !flags.fail;
}

enum class Stop { end_of_input, line_too_long };

struct Outcome {
    Stop stop = Stop::end_of_input;
    std::int64_t line_number = 0;  // the line whose read failed, counted from 1
};

// The whole filter: reads lines from `next_raw`, hands each kept line (a
// copy, cut at the first NUL, without its line end) to `write_line`.
template <class NextRawByte, class WriteLine>
Outcome filter(NextRawByte next_raw, WriteLine write_line, std::size_t capacity = LINE_BUFFER_SIZE) {
    TextModeInput<NextRawByte> input(std::move(next_raw));
    StreamFlags flags;
    std::string buffer;
    std::int64_t line_number = 0;
    std::int64_t lines_read = 0;
    auto read = [&]() {
        bool ok = get_line(input, flags, buffer, capacity);
        lines_read += ok ? 1 : 0;
        return ok;
    };
    for (;;) {
        bool ok = read();
        std::string line = buffer.substr(0, buffer.find('\0'));  // up to the first NUL
        ++line_number;
        if (!ok) {
            break;
        }
        if (line_number % 3 == 1 && line.size() > 250) {
            read();
            read();
            line_number += 2;
            continue;
        }
        if (line_number % 3 == 2) {
            clean_text_line(line);
        }
        write_line(line);
    }
    // A line that did not fit leaves its next byte unread: the input then
    // still has bytes, where a plain end has none.
    Stop stop = input.peek() == -1 ? Stop::end_of_input : Stop::line_too_long;
    return {stop, lines_read + 1};
}

// The filter over an input held in memory; returns the output file's bytes.
inline std::pair<std::string, Outcome> filter_bytes(std::string_view input_bytes,
                                                    std::size_t capacity = LINE_BUFFER_SIZE) {
    std::size_t position = 0;
    std::string output;
    Outcome outcome = filter(
        [&]() { return position < input_bytes.size() ? static_cast<unsigned char>(input_bytes[position++]) : -1; },
        [&](const std::string& line) { output += line + "\r\n"; }, capacity);
    return {std::move(output), outcome};
}

}  // namespace wiki_filter::reference
