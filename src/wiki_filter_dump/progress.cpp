// File: progress.cpp

#include "wiki_filter_dump/progress.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include "record_filter/record_rules.hpp"

namespace wiki_filter {
namespace {

// Turns a run's counts, sizes and times into the text it shows. The progress and summary lines are
// put together from small formatters for counts, sizes and durations, which they share so that
// both lines write numbers alike. Nothing is kept between calls: a line depends on its argument
// alone.
constexpr double BYTES_PER_MB = 1e6;

// "1 redirect", "2 redirects".
std::string counted(std::int64_t number, const char* one, const char* many) {
    return grouped(number) + " " + (number == 1 ? one : many);
}

std::string one_decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace

// A comma goes in wherever the digits still to come are a multiple of three: in 1234567 six follow
// the 1 and three follow the 4. Counting from the right keeps the minus sign out of it.
std::string grouped(std::int64_t number) {
    const std::string digits = std::to_string(number);
    std::string text;
    std::size_t at = 0;
    if (number < 0) {
        text += '-';
        at = 1;
    }
    for (; at < digits.size(); ++at) {
        text += digits[at];
        const std::size_t left = digits.size() - at - 1;
        if (left > 0 && left % 3 == 0) {
            text += ',';
        }
    }
    return text;
}

std::string size_text(std::int64_t bytes) {
    static constexpr std::array<const char*, 5> UNITS = {"kB", "MB", "GB", "TB", "PB"};
    if (bytes < 1000) {
        return std::to_string(bytes) + " B";
    }
    // In whole tenths of the unit, rounded, so that the unit is chosen by
    // integers alone: 999,950 bytes are 1.0 MB on every processor.
    std::int64_t unit_size = 1000;
    // 999,949 bytes are 9,999 tenths of a kB, so "999.9 kB"; one byte more rounds to 10,000 tenths
    // and moves on to the next unit. The last unit takes whatever is left, however large.
    for (std::size_t unit = 0;; ++unit, unit_size *= 1000) {
        const std::int64_t tenths = (bytes + unit_size / 20) / (unit_size / 10);
        if (tenths < 10000 || unit + 1 == UNITS.size()) {
            return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + UNITS[unit];
        }
    }
}

// Rounds before it splits, so 59.5 seconds become 0:01:00 and never 0:00:60. Negative times show
// as zero; hours grow past two digits.
std::string duration_text(double seconds) {
    const auto whole = static_cast<long long>(std::llround(seconds < 0 ? 0 : seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

std::string progress_line(const ProgressFigures& figures) {
    std::string line;
    if (figures.bytes_total > 0) {
        line = one_decimal(100.0 * static_cast<double>(figures.bytes_read) / static_cast<double>(figures.bytes_total)) +
               "% of " + size_text(figures.bytes_total) + " read, ";
    } else {
        line = size_text(figures.bytes_read) + " read, ";
    }
    const double rate = figures.seconds > 0 ? static_cast<double>(figures.bytes_read) / figures.seconds : 0;
    line += one_decimal(rate / BYTES_PER_MB) + " MB/s, " + counted(figures.pages_written, "page", "pages") +
            " written, " + duration_text(figures.seconds) + " gone, ";
    // Without a total or a speed there is nothing to divide. With 1,500,000,000 bytes to go at
    // 5,000,000 a second, 300 seconds are left.
    if (figures.bytes_total > 0 && rate > 0) {
        const double left = static_cast<double>(figures.bytes_total - figures.bytes_read) / rate;
        line += duration_text(left) + " left";
    } else {
        line += "time left unknown";
    }
    return line;
}

std::string summary_line(const RunSummary& summary) {
    std::string line =
        counted(summary.pages_read, "page", "pages") + " read, " + grouped(summary.pages_written) + " written";
    std::string causes;
    // Causes that count nothing are dropped, and a comma goes only between those that stay.
    const auto add = [&causes](std::int64_t number, const std::string& text) {
        if (number > 0) {
            causes += (causes.empty() ? "" : ", ") + text;
        }
    };
    add(summary.other_namespace, grouped(summary.other_namespace) + " in other namespaces");
    add(summary.redirects, counted(summary.redirects, "redirect", "redirects"));
    add(summary.long_titles,
        grouped(summary.long_titles) + " with a title over " + std::to_string(MAX_HEAD_LINE_LENGTH) + " bytes");
    std::string named;
    for (const std::string& title : summary.too_long_titles) {
        named += (named.empty() ? ": \"" : ", \"") + title + "\"";
    }
    // The list holds only the first titles, so a count above its size ends it with dots: 3 too
    // long: "A", "B", ...
    if (summary.too_long > static_cast<std::int64_t>(summary.too_long_titles.size()) && !named.empty()) {
        named += ", ...";
    }
    add(summary.too_long, grouped(summary.too_long) + " too long" + named);
    const std::int64_t left_out = summary.other_namespace + summary.redirects + summary.long_titles + summary.too_long;
    if (left_out > 0) {
        line += ", " + grouped(left_out) + " left out (" + causes + ")";
    }
    return line + "; " + size_text(summary.bytes_read) + " read, " + size_text(summary.bytes_written) + " written in " +
           duration_text(summary.seconds);
}

}  // namespace wiki_filter
