// File: production_filter.hpp
//
// Runs the program's own reader and filter over bytes held in memory, through
// real files in a scratch directory, with a chosen buffer capacity and read
// size, so that limits and block boundaries are reached with small inputs.

#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "record_filter/filter_driver.hpp"
#include "scratch_files.hpp"

inline std::pair<std::string, FilterOutcome> run_filter_on(std::string_view input_bytes,
                                                           std::size_t capacity = LINE_BUFFER_SIZE,
                                                           std::size_t read_size = LINE_BUFFER_SIZE) {
    ScratchDir scratch;
    std::string input_path = (scratch / "in.txt").string();
    std::string output_path = (scratch / "out.txt").string();
    write_file(input_path, input_bytes);
    TextInput input;
    input.capacity = capacity;
    input.read_size = read_size;
    TextOutput output;
    OpenResult opened = open_streams(input, output, input_path.c_str(), output_path.c_str());
    if (opened.failure != OpenFailure::none) {
        return {"<open failed>", FilterOutcome{FilterStop::read_error, 0, opened.error}};
    }
    FilterOutcome outcome = filter_records(input, output);
    (void)close_streams(input, output);
    return {read_file(output_path), outcome};
}
