// File: dump_options.hpp
//
// The command line of wiki_filter_dump:
//   wiki_filter_dump [OPTION]... DUMP...
// with the options of DUMP_USAGE. Options and dumps may come in any order;
// "--" ends the options. A value follows its option as the next word or
// after "=" (--jobs=4, --output=out.txt).
//
// Example:
//   EXPECT_EQ(options_of({"--namespace", "0", "-n", "14", "a.xml.bz2"}).selection.namespaces,
//             (std::vector<std::int64_t>{0, 14}));

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wiki_filter_dump/page_output.hpp"

namespace wiki_filter {

inline constexpr std::string_view DUMP_PROGRAM_NAME = "wiki_filter_dump";

// The exit statuses besides 0 (success) and 1 (a failed run); a run ended
// by a signal ends by that signal itself (a shell shows 128 + its number).
inline constexpr int USAGE_STATUS = 2;

// The most parts worked on at once, whatever --jobs asks.
inline constexpr unsigned MAX_JOBS = 256;

extern const std::string_view DUMP_USAGE;

// What is taken from an export.
struct PageSelection {
    std::vector<std::int64_t> namespaces;  // empty: every namespace
    bool skip_redirects = false;
};

struct DumpOptions {
    std::vector<std::string> dumps;
    std::string output;  // OUTPUT_FILE_NAME unless given
    OutputForm form = OutputForm::filtered;
    unsigned jobs = 0;  // 0: one per processor
    PageSelection selection;
    bool quiet = false;
};

enum class OptionsAction {
    run,
    help,
    version,
    usage_error,
};

struct ParsedOptions {
    OptionsAction action = OptionsAction::run;
    DumpOptions options;
    std::string failure;  // for usage_error: what was wrong, in one line
};

// parse_dump_options()
//
// The command line's words after the program's name.
[[nodiscard]] ParsedOptions parse_dump_options(const std::vector<std::string_view>& words);

}  // namespace wiki_filter
