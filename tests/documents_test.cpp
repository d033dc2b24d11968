// The documents against the code: every limit that README.md, the manual
// page, the package's description, CONTRIBUTING.md and docs/performance.md
// state, and the rule table they show, must be the code's. A limit changed in
// the code, or in one document alone, fails here until every document says
// the same. The documents are read from the source tree (WIKI_FILTER_SOURCE_DIR).

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record_filter/filter_driver.hpp"
#include "record_filter/marker_cleanup.hpp"
#include "scratch_files.hpp"
#include "text_streams/line_buffer.hpp"

namespace wiki_filter {
namespace {

const std::filesystem::path SOURCE_DIR = WIKI_FILTER_SOURCE_DIR;

// One run of blanks and line ends becomes one space, so that a phrase is
// found wherever the document breaks its lines.
std::string joined(std::string_view text) {
    std::string out;
    for (char byte : text) {
        const bool blank = byte == ' ' || byte == '\n' || byte == '\r' || byte == '\t';
        if (!blank) {
            out += byte;
        } else if (!out.empty() && out.back() != ' ') {
            out += ' ';
        }
    }
    return out;
}

std::string replaced_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t at = 0;;) {
        const std::size_t found = text.find(from, at);
        out += text.substr(at, found - at);
        if (found == std::string_view::npos) {
            return out;
        }
        out += to;
        at = found + from.size();
    }
}

// The manual page's source as the words a reader sees: font changes dropped,
// escapes for quotes and spaces resolved, request lines kept with their
// arguments.
std::string man_page_text(std::string source) {
    for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"\\fB", ""},
                                   {"\\fI", ""},
                                   {"\\fR", ""},
                                   {"\\fP", ""},
                                   {"\\(dq", "\""},
                                   {"\\(lq", "\""},
                                   {"\\(rq", "\""},
                                   {"\\ ", " "},
                                   {"\\-", "-"}}) {
        source = replaced_all(source, from, to);
    }
    return source;
}

// The package's extended description: the lines of debian/control's
// Description field after its first, without their leading blank (" ." is
// an empty line).
std::string package_description() {
    std::istringstream control(read_file(SOURCE_DIR / "debian" / "control"));
    std::string description;
    bool in_description = false;
    for (std::string line; std::getline(control, line);) {
        if (line.starts_with("Description:")) {
            in_description = true;
        } else if (in_description && line.starts_with(" ")) {
            description += (line == " ." ? "" : line.substr(1)) + "\n";
        } else {
            in_description = false;
        }
    }
    return description;
}

struct Document {
    std::string name;
    std::string source;  // as it is written
    std::string text;    // the words, with blanks joined
};

std::vector<Document> documents() {
    std::vector<Document> all;
    for (const char* name : {"README.md", "CONTRIBUTING.md", "docs/performance.md"}) {
        const std::string source = read_file(SOURCE_DIR / name);
        all.push_back({name, source, joined(source)});
    }
    const std::string man = read_file(SOURCE_DIR / "man" / "wiki_filter.1.in");
    all.push_back({"man/wiki_filter.1.in", man, joined(man_page_text(man))});
    const std::string description = package_description();
    all.push_back({"the package description in debian/control", description, joined(description)});
    return all;
}

const Document& document(const std::vector<Document>& all, std::string_view name) {
    for (const Document& d : all) {
        if (d.name.starts_with(name)) {
            return d;
        }
    }
    ADD_FAILURE() << "no document " << name;
    static const Document none;
    return none;
}

// "1,023,999" -> 1023999.
std::size_t number(const std::string& digits) {
    std::size_t value = 0;
    for (char digit : digits) {
        if (digit >= '0' && digit <= '9') {
            value = value * 10 + static_cast<std::size_t>(digit - '0');
        }
    }
    return value;
}

// Every number the pattern's first group finds in the text.
std::vector<std::size_t> numbers_stated(const std::string& text, const std::string& pattern) {
    std::vector<std::size_t> found;
    const std::regex expression(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator(); ++it) {
        found.push_back(number((*it)[1].str()));
    }
    return found;
}

struct Fact {
    const char* what;             // what the number is, and where the code holds it
    std::string pattern;          // its first group is the number
    std::size_t value;            // the code's
    std::vector<const char*> in;  // the documents that must state it
};

TEST(Documents, StateTheCodesLimits) {
    const std::vector<Document> all = documents();
    const Fact facts[] = {
        {"the title limit (MAX_HEAD_LINE_LENGTH)",
         R"((?:title|head line)s? (?:is |are )?longer than ([0-9][0-9,]*) bytes)",
         MAX_HEAD_LINE_LENGTH,
         {"README.md", "man/", "the package description"}},
        {"the three-byte characters a title may hold",
         R"(([0-9]+) three-byte UTF-8 characters)",
         MAX_HEAD_LINE_LENGTH / 3,
         {"README.md", "man/"}},
        {"the first number of three-byte characters that is too many",
         R"([0-9]+ three-byte UTF-8 characters[^0-9]{1,40}([0-9]+))",
         MAX_HEAD_LINE_LENGTH / 3 + 1,
         {"README.md", "man/"}},
        {"the line limit (MAX_LINE_LENGTH)", R"(at most ([0-9][0-9,]*) bytes)", MAX_LINE_LENGTH, {"README.md", "man/"}},
        {"the line limit in the message",
         R"(longer than ([0-9][0-9,]*) bytes; stopped there)",
         MAX_LINE_LENGTH,
         {"README.md", "man/"}},
        {"the longest line of the benchmark",
         R"(exactly ([0-9][0-9,]*) bytes, the longest)",
         MAX_LINE_LENGTH,
         {"docs/performance.md"}},
        {"the limit of each rule (MAX_REPLACEMENTS)",
         R"(at most ([0-9]+) (?:times|replacements))",
         MAX_REPLACEMENTS,
         {"README.md", "man/"}},
        {"the replacements of a rule that reaches its limit",
         R"(in a line becomes ([0-9]+) `)",
         MAX_REPLACEMENTS,
         {"README.md"}},
        {"the line buffer (LINE_BUFFER_SIZE), in MB",
         R"((?:buffer of about|one) ([0-9]+) MB)",
         (LINE_BUFFER_SIZE + 500'000) / 1'000'000,
         {"README.md", "man/", "the package description"}},
        {"the static buffer (STATIC_BUFFER_SIZE)",
         R"(one static buffer of ([0-9][0-9,]*) bytes)",
         STATIC_BUFFER_SIZE,
         {"docs/performance.md"}},
        {"the longest line and its NUL (LINE_BUFFER_SIZE)",
         R"(the longest line and its NUL, ([0-9][0-9,]*) bytes)",
         LINE_BUFFER_SIZE,
         {"docs/performance.md"}},
        {"the least a read asks for (MIN_READ_SIZE), in KiB",
         R"(asks for at least ([0-9]+) KiB)",
         MIN_READ_SIZE / 1024,
         {"docs/performance.md"}},
    };
    for (const Fact& fact : facts) {
        SCOPED_TRACE(fact.what);
        for (const Document& d : all) {
            const std::vector<std::size_t> stated = numbers_stated(d.text, fact.pattern);
            for (std::size_t value : stated) {
                EXPECT_EQ(value, fact.value)
                    << d.name << " states " << fact.what << " as " << value << ", the code " << fact.value;
            }
            for (const char* required : fact.in) {
                if (d.name.starts_with(required)) {
                    EXPECT_FALSE(stated.empty()) << d.name << " no longer states " << fact.what
                                                 << " (or words it so that this test does not find it; "
                                                    "update the test with it): /"
                                                 << fact.pattern << "/";
                }
            }
        }
    }
}

// A count of bytes in these documents is one of the limits, or one byte more
// (the shortest line over it): a byte count that is neither tells of a limit
// that moved in one place only.
TEST(Documents, CountNoBytesButTheLimits) {
    const std::vector<Document> all = documents();
    for (const char* name : {"README.md", "man/", "the package description", "CONTRIBUTING.md"}) {
        const Document& d = document(all, name);
        for (std::size_t value : numbers_stated(d.text, R"(\b([0-9][0-9,]*)[ -]bytes?\b)")) {
            EXPECT_TRUE(value == MAX_HEAD_LINE_LENGTH || value == MAX_HEAD_LINE_LENGTH + 1 ||
                        value == MAX_LINE_LENGTH || value == MAX_LINE_LENGTH + 1)
                << d.name << " counts " << value << " bytes, which is neither the title limit (" << MAX_HEAD_LINE_LENGTH
                << ") nor the line limit (" << MAX_LINE_LENGTH << ")";
        }
    }
}

using ShownRule = std::pair<std::string, std::string>;  // what a rule finds, what it becomes

// The rule table as README.md shows it: "| 1 | `thumb␣` | (deleted with its
// space) |", "| 2 | `thumb<` | `<` |".
std::vector<ShownRule> readme_rules(const std::string& source) {
    std::vector<ShownRule> rules;
    const std::regex row(R"(\n\| *[0-9]+ *\| *`([^`]*)` *\| *([^|\n]*?) *\|)");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), row); it != std::sregex_iterator(); ++it) {
        const std::string becomes = (*it)[2].str();
        const bool shown = becomes.size() >= 2 && becomes.front() == '`' && becomes.back() == '`';
        rules.emplace_back(replaced_all((*it)[1].str(), "\xe2\x90\xa3", " "),    // the sign ␣ stands for a space
                           shown ? becomes.substr(1, becomes.size() - 2) : "");  // "(deleted with its space)"
    }
    return rules;
}

// The rule table as the manual page's tbl source shows it:
// "1;\fBthumb\fR and a space;nothing: both are deleted", "2;\fBthumb<\fR;\fB<\fR".
std::vector<ShownRule> man_page_rules(const std::string& source) {
    std::vector<ShownRule> rules;
    const std::regex row(R"(\n[0-9]+;\\fB([^\\]*)\\fR( and a space)?;(?:\\fB([^\\]*)\\fR|nothing[^\n]*))");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), row); it != std::sregex_iterator(); ++it) {
        rules.emplace_back((*it)[1].str() + ((*it)[2].matched ? " " : ""), (*it)[3].str());
    }
    return rules;
}

TEST(Documents, ShowTheCodesRules) {
    const std::vector<Document> all = documents();
    std::vector<ShownRule> code;
    for (const MarkerRule& rule : MARKER_RULES) {
        code.emplace_back(rule.pattern, rule.replacement);
    }
    EXPECT_EQ(readme_rules(document(all, "README.md").source), code) << "README.md";
    EXPECT_EQ(man_page_rules(document(all, "man/").source), code) << "man/wiki_filter.1.in";

    // The number of rules, in words ("six rules"): stated in README, the
    // manual page and the package description, and right wherever else a
    // document, or a comment of the clean-up's code or of the speed guard,
    // counts them.
    static const char* const counts[] = {"no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
    ASSERT_LT(MARKER_RULES.size(), std::size(counts));
    const std::regex counted(R"(\b(one|two|three|four|five|six|seven|eight|nine) (?:fixed |ordered )?rules\b)",
                             std::regex::icase);
    std::vector<Document> counting = all;
    for (const char* name :
         {"src/record_filter/marker_cleanup.hpp", "src/record_filter/marker_cleanup.cpp",
          "src/record_filter/marker_cleanup_internal.hpp", "src/record_filter/filter_driver.hpp",
          "src/record_filter/record_rules.hpp", "src/record_filter/filter_driver.cpp", "tests/speed_guard.sh",
          "tests/speed_guard_workloads.cpp", "tests/reference/reference_filter.hpp"}) {
        const std::string source = read_file(SOURCE_DIR / name);
        EXPECT_FALSE(source.empty()) << "no file " << name;
        counting.push_back({name, source, joined(replaced_all(source, "//", " "))});
    }
    for (const Document& d : counting) {
        std::size_t found = 0;
        for (auto it = std::sregex_iterator(d.text.begin(), d.text.end(), counted); it != std::sregex_iterator();
             ++it) {
            std::string word = (*it)[1].str();
            word[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[0])));
            EXPECT_EQ(word, counts[MARKER_RULES.size()]) << d.name << " speaks of " << word << " rules";
            ++found;
        }
        for (const char* required : {"README.md", "man/", "the package description"}) {
            if (d.name.starts_with(required)) {
                EXPECT_GT(found, 0u) << d.name << " no longer says how many rules there are";
            }
        }
    }
}

}  // namespace
}  // namespace wiki_filter
