// File: progress.hpp
//
// The texts a run shows: the progress line, redrawn on a terminal while the
// run goes, and the summary line at its end. Numbers are written with
// thousands separators, sizes in decimal units (1 MB is 1,000,000 bytes),
// times as hours, minutes and seconds.
//
// Example:
//   EXPECT_EQ(progress_line({500'000'000, 2'000'000'000, 12'345, 100.0}),
//             "25.0% of 2.0 GB read, 5.0 MB/s, 12,345 pages written, 0:01:40 gone, 0:05:00 left");

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wiki_filter {

struct ProgressFigures {
    std::int64_t bytes_read = 0;   // of the dumps, as they are on disk
    std::int64_t bytes_total = 0;  // 0 when unknown (a dump that is no regular file)
    std::int64_t pages_written = 0;
    double seconds = 0;
};

// progress_line()
//
// The share of the dumps read, the speed in MB/s of the dumps on disk, the
// pages written, the time gone and the time left at that speed.
[[nodiscard]] std::string progress_line(const ProgressFigures& figures);

struct RunSummary {
    std::int64_t pages_read = 0;
    std::int64_t pages_written = 0;
    std::int64_t other_namespace = 0;
    std::int64_t redirects = 0;
    std::int64_t long_titles = 0;
    std::int64_t too_long = 0;
    std::vector<std::string> too_long_titles;  // the first few
    std::int64_t bytes_read = 0;
    std::int64_t bytes_written = 0;
    double seconds = 0;
};

// summary_line()
//
// The pages read and written, those left out by cause (the first few that
// were too long by title), the bytes read and written and the time taken:
//   EXPECT_EQ(summary_line({10, 7, 1, 1, 0, 1, {"Big"}, 2'500'000, 1'200'000, 61.0}),
//             "10 pages read, 7 written, 3 left out (1 in other namespaces, 1 redirect, 1 too long: \"Big\"); "
//             "2.5 MB read, 1.2 MB written in 0:01:01");
[[nodiscard]] std::string summary_line(const RunSummary& summary);

// grouped()
//
// A count with thousands separators: grouped(1234567) is "1,234,567".
[[nodiscard]] std::string grouped(std::int64_t number);

// size_text()
//
// A size in decimal units with one decimal: "950 B", "1.2 kB", "3.4 GB".
[[nodiscard]] std::string size_text(std::int64_t bytes);

// duration_text()
//
// Seconds as H:MM:SS: duration_text(3725) is "1:02:05".
[[nodiscard]] std::string duration_text(double seconds);

}  // namespace wiki_filter
