// File: export_in_memory.hpp
//
// An export held in memory, converted the two ways that must agree: by one
// parser reading it whole, and in blocks (block_pipeline.hpp) however it is
// cut and read. For the block pipeline's tests and its fuzz target.
//
// Example:
//   EXPECT_EQ(in_blocks(document, 2, 61, 7).output, with_one_parser(document).output);

#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "wiki_filter_dump/block_pipeline.hpp"
#include "wiki_filter_dump/dump_part.hpp"

namespace wiki_filter {

// What a conversion gave: its records, its counts, and how it ended.
struct Converted {
    std::string output;
    PartCounts counts;
    ExportEnd end = ExportEnd::parsed;
    ExportError error;
};

inline const PageSelection EVERY_PAGE;

// The reference of every cut: one parser over the whole document, in reads
// of 64 KiB as a dump is read, so that its buffer holds no more than a token
// needs.
inline Converted with_one_parser(std::string_view document) {
    Converted converted;
    PageOutput output;
    output.memory = &converted.output;
    ExportReader reader([&](ExportPage& page) { return take_export_page(page, EVERY_PAGE, output, converted.counts); });
    constexpr std::size_t READ = 64 * 1024;
    bool parsed = true;
    for (std::size_t at = 0; parsed && at <= document.size(); at += READ) {
        parsed = reader.parse_bytes(document.substr(at, READ), at + READ >= document.size());
    }
    if (!parsed) {
        converted.end = ExportEnd::parse_failed;
        converted.error = reader.error();
    }
    return converted;
}

// The document read in reads of `read_size` bytes and cut into blocks of
// `block_size`, parsed by `jobs` workers, each of which calls
// `before_block`, if given, before it parses a block.
inline Converted in_blocks(std::string_view document, std::size_t jobs, std::size_t block_size, std::size_t read_size,
                           std::function<void()> before_block = nullptr) {
    Converted converted;
    BlockWorkers workers(jobs, block_size);
    if (before_block) {
        workers.set_before_block(std::move(before_block));
    }
    PageOutput output;
    output.memory = &converted.output;
    std::atomic<std::int64_t> pages_written{0};
    std::atomic<bool> stopping{false};
    // At least the first 64 bytes first, as a part's first read tells an
    // export by them (dump_part.cpp).
    std::size_t at = std::min(std::max<std::size_t>(read_size, 64), document.size());
    ExportJob job{document.substr(0, at),
                  at == document.size(),
                  [&](char* destination, std::size_t size, SystemError&) {
                      const std::size_t got = std::min({size, read_size, document.size() - at});
                      std::memcpy(destination, document.data() + at, got);
                      at += got;
                      return static_cast<std::ptrdiff_t>(got);
                  },
                  EVERY_PAGE,
                  output,
                  converted.counts,
                  pages_written,
                  stopping};
    const ExportOutcome outcome = read_export_in_blocks(workers, job);
    converted.end = outcome.end;
    converted.error = outcome.error;
    return converted;
}

}  // namespace wiki_filter
