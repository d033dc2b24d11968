// File: dump_options.cpp

#include "wiki_filter_dump/dump_options.hpp"

#include <charconv>
#include <optional>

#include "text_streams/text_streams.hpp"
#include "wiki_filter_dump/quoted.hpp"

namespace wiki_filter {

// Turns the words of the command line into a ParsedOptions, and holds the help text that describes
// them. parse_dump_options() walks the words once, looks each option up in the OPTIONS table,
// settles where its value comes from, and hands both to take_option(), which checks the value and
// stores it. The first failure ends the walk as a usage_error with its message. Rules that concern
// several options at once wait until the walk is over, so the order of the words does not matter
// to them.
const std::string_view DUMP_USAGE =
    R"(Usage: wiki_filter_dump [OPTION]... DUMP...
Filters MediaWiki XML exports (or files of three-line records), plain or
compressed with bzip2, gzip, xz or zstd, into wiki_filtered.txt in the
current folder: the same bytes as wiki_filter writes for their three-line
form. Several dumps (the parts of a split dump) give one output, in the order
given; a DUMP of - is the standard input. The output appears only when it is
complete.

  -o, --output FILE     write FILE instead of wiki_filtered.txt
  -r, --records         write the three-line form, unfiltered, to the
                        standard output instead
  -n, --namespace N     only pages of namespace N (may be repeated; default:
                        every namespace)
      --skip-redirects  leave out redirect pages
  -j, --jobs N          parse on N threads at once, over the dumps and the
                        blocks of each, and give each decompressor N threads
                        (default: the processors the run may use)
  -q, --quiet           no progress line and no summary
  -h, --help            show this help and exit
  -V, --version         show the version and exit

Exit status: 0 on success, 1 when the run failed (one line on the standard
error says why; an earlier output stays as it was), 2 on a wrong command
line. A run stopped by a signal ends by that signal.
)";

namespace {

// One row of the option table. A short_name of 0 means that the option has only its long form.
struct OptionName {
    std::string_view long_name;
    char short_name;
    bool takes_value;
};

// A new option needs a row here, a case in take_option() and a line in DUMP_USAGE.
constexpr OptionName OPTIONS[] = {
    {"output", 'o', true}, {"records", 'r', false}, {"namespace", 'n', true}, {"skip-redirects", 0, false},
    {"jobs", 'j', true},   {"quiet", 'q', false},   {"help", 'h', false},     {"version", 'V', false},
};

const OptionName* find_long(std::string_view name) {
    for (const OptionName& option : OPTIONS) {
        if (option.long_name == name) {
            return &option;
        }
    }
    return nullptr;
}

const OptionName* find_short(char name) {
    // Without the test for 0, a word of "-" and a zero byte would match --skip-redirects.
    for (const OptionName& option : OPTIONS) {
        if (option.short_name != 0 && option.short_name == name) {
            return &option;
        }
    }
    return nullptr;
}

// Reads the whole of `text` as a decimal number, or gives nothing. from_chars stops at the first
// character that does not fit, so the check of `end` is what refuses "4x"; a number too large for
// the type comes back as a failure, and so does a leading "+" or space.
template <typename Number>
std::optional<Number> number_of(std::string_view text) {
    Number number{};
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || failure != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

// Takes one option with its value (empty when it takes none). Returns a
// failure, or nothing.
std::string take_option(ParsedOptions& parsed, const OptionName& option, std::string_view value) {
    DumpOptions& options = parsed.options;
    // Messages name the long form even when the short one was typed: "-j 0" is answered with
    // "--jobs needs a number from 1 to".
    const std::string name = "--" + std::string(option.long_name);
    switch (option.short_name) {
        case 'o':
            if (value.empty()) {
                return name + " needs a file name";
            }
            options.output = value;
            break;
        case 'r':
            options.form = OutputForm::records;
            break;
        case 'n': {
            std::optional<std::int64_t> ns = number_of<std::int64_t>(value);
            if (!ns) {
                return name + " needs a namespace number, not " + quoted(value);
            }
            // Namespaces add up over repeated options, while a repeated --output or --jobs
            // replaces the earlier value.
            options.selection.namespaces.push_back(*ns);
            break;
        }
        case 'j': {
            std::optional<unsigned> jobs = number_of<unsigned>(value);
            if (!jobs || *jobs < 1 || *jobs > MAX_JOBS) {
                return name + " needs a number from 1 to " + std::to_string(MAX_JOBS) + ", not " + quoted(value);
            }
            options.jobs = *jobs;
            break;
        }
        case 'q':
            options.quiet = true;
            break;
        case 'h':
            parsed.action = OptionsAction::help;
            break;
        case 'V':
            parsed.action = OptionsAction::version;
            break;
        // Reached through the short_name of 0, so a second option without a short form would land
        // here too and needs telling apart first.
        default:  // --skip-redirects
            options.selection.skip_redirects = true;
            break;
    }
    return {};
}

}  // namespace

ParsedOptions parse_dump_options(const std::vector<std::string_view>& words) {
    ParsedOptions parsed;
    bool output_given = false;
    const auto fail = [&parsed](std::string why) {
        parsed.action = OptionsAction::usage_error;
        parsed.failure = std::move(why);
        return parsed;
    };
    for (std::size_t at = 0; at < words.size(); ++at) {
        const std::string_view word = words[at];
        if (word == "--") {
            // Everything after "--" is a dump, even a word that starts with "-".
            parsed.options.dumps.insert(parsed.options.dumps.end(), words.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                        words.end());
            break;
        }
        // A lone "-" is too short to be an option and is kept as a dump, as is an empty word.
        if (word.size() < 2 || word[0] != '-') {
            parsed.options.dumps.emplace_back(word);
            continue;
        }
        const OptionName* option = nullptr;
        std::string_view value;
        bool value_attached = false;
        if (word[1] == '-') {
            std::string_view name = word.substr(2);
            // Cuts at the first "=", so "--output=a=b" gives the value "a=b".
            const std::size_t equals = name.find('=');
            if (equals != std::string_view::npos) {
                value = name.substr(equals + 1);
                value_attached = true;
                name = name.substr(0, equals);
            }
            option = find_long(name);
            if (option == nullptr) {
                return fail("unknown option " + quoted(word));
            }
        } else {
            option = find_short(word[1]);
            if (option == nullptr) {
                return fail("unknown option " + quoted(word));
            }
            // The rest of a short option's word is its value: "-j4" gives "4". Options without a
            // value cannot be joined, so "-qr" is refused, and "-j=4" fails later because its
            // value is "=4".
            if (word.size() > 2) {
                if (!option->takes_value) {
                    return fail("unknown option " + quoted(word));
                }
                value = word.substr(2);
                value_attached = true;
            }
        }
        // An attached value counts even when empty, so "--output=" does not swallow the next word;
        // take_option() refuses it instead.
        if (option->takes_value && !value_attached) {
            if (at + 1 >= words.size()) {
                return fail("--" + std::string(option->long_name) + " needs a value");
            }
            // The next word is taken whatever it looks like, so "-o -q" names a file "-q". Moving
            // `at` on keeps the loop from reading that word again as an option or a dump.
            value = words[++at];
        } else if (!option->takes_value && value_attached) {
            return fail("--" + std::string(option->long_name) + " takes no value");
        }
        output_given = output_given || option->short_name == 'o';
        if (std::string why = take_option(parsed, *option, value); !why.empty()) {
            return fail(why);
        }
    }
    // Help and version need no dump, so they return before the checks below. A wrong option
    // anywhere before "--" has already won over them.
    if (parsed.action != OptionsAction::run) {
        return parsed;
    }
    if (parsed.options.form == OutputForm::records && output_given) {
        return fail("--records writes to the standard output, and takes no --output");
    }
    if (parsed.options.dumps.empty()) {
        return fail("no dump given");
    }
    if (!output_given) {
        parsed.options.output = OUTPUT_FILE_NAME;
    }
    return parsed;
}

}  // namespace wiki_filter
