// File: production_filter.hpp
//
// Runs the program's own reader and filter over bytes held in memory, through
// real files in a scratch directory, with a chosen buffer capacity and read
// size, so that limits and block boundaries are reached with small inputs.

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record_filter/filter_driver.hpp"
#include "scratch_files.hpp"

namespace wiki_filter {

// An input file holding `bytes` and an output file beside it, opened the way
// the program opens its two files; closed again at the end of the scope.
class ScratchStreams {
public:
    ScratchStreams(std::string_view bytes, std::size_t capacity, std::size_t read_size) {
        write_file(input_path_, bytes);
        std::optional<ReadLimits> limits = ReadLimits::checked(capacity, read_size);
        if (!limits) {
            return;  // never opened, so never a success
        }
        input.limits = *limits;
        opened_ = open_streams(input, output, input_path_.c_str(), output_path_.c_str()).failure == OpenFailure::none;
    }
    ~ScratchStreams() {
        if (opened_) {
            (void)close_streams(input, output);
        }
    }
    ScratchStreams(const ScratchStreams&) = delete;
    ScratchStreams& operator=(const ScratchStreams&) = delete;

    bool opened() const { return opened_; }
    std::string output_bytes() const { return read_file(output_path_); }
    const std::string& input_path() const { return input_path_; }
    const std::string& output_path() const { return output_path_; }

    TextInput input;
    TextOutput output;

private:
    ScratchDir dir_;
    std::string input_path_ = (dir_ / "in.txt").string();
    std::string output_path_ = (dir_ / "out.txt").string();
    bool opened_ = false;
};

// The lines read_line() hands out for an input holding `bytes`:
//   EXPECT_EQ(lines_of("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
inline std::vector<std::string> lines_of(std::string_view bytes) {
    ScratchStreams streams(bytes, LINE_BUFFER_SIZE, LINE_BUFFER_SIZE);
    std::vector<std::string> lines;
    Line line;
    while (streams.opened() && read_line(streams.input, line)) {
        lines.emplace_back(as_view(line));
    }
    return lines;
}

// The lines read_line() hands out for an input holding `bytes`, with lines
// of at most capacity - 1 bytes, each longer line skipped with
// skip_long_line():
//   EXPECT_EQ(lines_skipping_long_ones("ab\nabcdef\ncd\n", 4), (std::vector<std::string>{"ab", "cd"}));
inline std::vector<std::string> lines_skipping_long_ones(std::string_view bytes, std::size_t capacity,
                                                         std::size_t read_size = LINE_BUFFER_SIZE) {
    ScratchStreams streams(bytes, capacity, read_size);
    std::vector<std::string> lines;
    Line line;
    while (streams.opened()) {
        if (read_line(streams.input, line)) {
            lines.emplace_back(as_view(line));
        } else if (!skip_long_line(streams.input)) {
            break;
        }
    }
    return lines;
}

// The filter's output and outcome for an input holding `input_bytes`.
inline std::pair<std::string, FilterOutcome> run_filter_on(std::string_view input_bytes,
                                                           std::size_t capacity = LINE_BUFFER_SIZE,
                                                           std::size_t read_size = LINE_BUFFER_SIZE) {
    ScratchStreams streams(input_bytes, capacity, read_size);
    if (!streams.opened()) {
        return {"<open failed>", FilterOutcome{FilterStop::read_error, 0, 0}};  // never a success
    }
    FilterOutcome outcome = filter_records(streams.input, streams.output);
    return {streams.output_bytes(), outcome};
}

}  // namespace wiki_filter
