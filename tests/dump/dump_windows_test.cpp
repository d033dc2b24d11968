// File: dump_windows_test.cpp
//
// wiki_filter_dump.exe run end to end as a Windows program (under wine on
// the build machine), through the Win32 process runner: the example export
// plain and in each compression, unpacked in the process, as one stream and
// as several; parts joined in order; a damaged archive, an external entity
// and a cut-off export, each of which leaves an earlier output whole and
// nothing else; what the program refuses at once, a second run on the same
// output among it, while runs on other outputs go ahead; names in other
// languages. The compressed dumps are made on the build machine by the
// formats' own programs (make_windows_dumps.sh), as a Windows program cannot
// start them.
//
// What only POSIX can do (signals, a full device, a terminal's typescript,
// decompressors on PATH, the limits of open files) stays with
// dump_end_to_end_test.cpp. A stop by Ctrl+C needs a console, which wine
// gives a program only on a terminal: windows_stop_test.sh runs it so.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "process_runner.hpp"
#include "scratch_files.hpp"

namespace fs = std::filesystem;

namespace wiki_filter {
namespace {

std::string example(const char* name) {
    return read_file(fs::path(WIKI_FILTER_DUMP_EXAMPLES) / name);
}

// A dump made by make_windows_dumps.sh; empty when its program was missing.
std::string made_dump(const std::string& name) {
    return read_file(fs::path(WIKI_FILTER_WINDOWS_DUMPS) / name);
}

ProcessResult run_dump(const fs::path& folder, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), WIKI_FILTER_DUMP_PATH);
    return run_process(arguments, folder);
}

std::string message_line(const std::string& what) {
    return "wiki_filter_dump: " + what + "\r\n";
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().u8string() == u8"" ? "" : entry.path().filename().string());
    }
    return names;
}

const std::string EXAMPLE_SUMMARY =
    "wiki_filter_dump: 11 pages read, 9 written, 2 left out (1 with a title over 250 bytes, 1 too long: \"A page "
    "too long to filter\"); ";

struct MadeDump {
    const char* file;  // in the dumps' folder
    const char* what;
};

const MadeDump COMPRESSED[] = {
    {"export.xml", "plain"},
    {"export.bz2", "bzip2"},
    {"export.two.bz2", "bzip2, two streams"},
    {"export.pbzip2.bz2", "pbzip2, many streams"},
    {"export.gz", "gzip"},
    {"export.two.gz", "gzip, two members"},
    {"export.xz", "xz"},
    {"export.two.xz", "xz, two streams"},
    {"export.zst", "zstd"},
    {"export.two.zst", "zstd, two frames"},
    {"export.pzstd.zst", "pzstd, after a skippable frame"},
};

TEST(DumpOnWindows, FiltersTheExampleInEachCompression) {
    const std::string expected = example("expected_export_filtered.txt");
    ASSERT_FALSE(expected.empty());
    for (const MadeDump& dump : COMPRESSED) {
        SCOPED_TRACE(dump.what);
        const std::string bytes = made_dump(dump.file);
        if (bytes.empty()) {
            std::cout << "[   NOTE   ] case \"" << dump.what << "\" left out here: its program was missing when "
                      << dump.file << " was made\n";
            continue;
        }
        for (const char* jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string("--jobs ") + jobs);
            ScratchDir dir;
            write_file(dir / "dump", bytes);
            write_file(dir / "wiki_filtered.txt", std::string(100000, 'o'));  // an earlier, longer output
            const ProcessResult run = run_dump(dir.path(), {"-j", jobs, "dump"});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err.substr(0, EXAMPLE_SUMMARY.size()), EXAMPLE_SUMMARY) << run.err;
            EXPECT_TRUE(read_file(dir / "wiki_filtered.txt") == expected);
            EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"dump", "wiki_filtered.txt"}));
        }
    }
}

TEST(DumpOnWindows, TakesNamesInAnyLanguage) {
    // Greek and German names for the dump and the output: the command line
    // and the file calls are UTF-16 towards Windows, whatever its code page.
    ScratchDir dir;
    const fs::path dump = dir.path() / fs::u8path(u8"\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac.xml.bz2");
    const std::string output_name = reinterpret_cast<const char*>(u8"\u00dcbersicht.txt");
    write_file(dump, made_dump("export.bz2").empty() ? example("export.xml") : made_dump("export.bz2"));
    const ProcessResult run = run_dump(
        dir.path(), {"-q", "-o", output_name, reinterpret_cast<const char*>(dump.filename().u8string().c_str())});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir.path() / fs::u8path(output_name)), example("expected_export_filtered.txt"));
    // A missing one is named as it was given, in UTF-8.
    const ProcessResult missing = run_dump(dir.path(), {"-q", output_name + ".xml"});
    EXPECT_EQ(missing.status, 1);
    const std::string said = "wiki_filter_dump: cannot open \"" + output_name + ".xml\": ";
    EXPECT_EQ(missing.err.substr(0, said.size()), said) << missing.err;
}

TEST(DumpOnWindows, JoinsThePartsInTheOrderGiven) {
    const std::string expected = example("expected_export_filtered.txt");
    ScratchDir dir;
    std::vector<std::string> parts;
    std::string want;
    for (const char* file : {"export.xml", "export.bz2", "export.two.gz", "export.xz", "export.zst"}) {
        const std::string bytes = made_dump(file);
        if (!bytes.empty()) {
            write_file(dir / file, bytes);
            parts.push_back(file);
            want += expected;
        }
    }
    write_file(dir / "records.txt", "Cat\r\n[[a.jpg|thumb|A cat]]\r\n\r\n");  // a part of the three-line form
    parts.push_back("records.txt");
    want += "Cat\r\n[[a.jpg|()|A cat]]\r\n\r\n";
    for (const char* jobs : {"1", "2", "6"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        std::vector<std::string> arguments{"-q", "-j", jobs};
        arguments.insert(arguments.end(), parts.begin(), parts.end());
        const ProcessResult run = run_dump(dir.path(), arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(read_file(dir / "wiki_filtered.txt") == want) << "the parts are not joined in order";
        // And as records on the standard output, through scratch files in
        // the user's temporary folder.
        arguments.insert(arguments.begin() + 1, "-r");
        const ProcessResult records = run_dump(dir.path(), arguments);
        EXPECT_EQ(records.status, 0) << records.err;
        EXPECT_EQ(records.out.substr(records.out.size() - 27), "Cat\n[[a.jpg|thumb|A cat]]\n\n");
    }
}

// A dump that fails part of the way: the earlier output stays, and nothing
// else is left in the folder.
TEST(DumpOnWindows, AFailedRunLeavesTheEarlierOutputAndNothingElse) {
    const std::string document = example("export.xml");
    struct Case {
        const char* label;
        std::string dump;
        std::string message;  // what follows "wiki_filter_dump: "dump": "
    };
    const std::vector<Case> cases = {
        {"an external entity",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE m [<!ENTITY x SYSTEM "
         "\"file:///etc/passwd\">]>\n<mediawiki>&x;</mediawiki>\n",
         "line 2, column 13: a document type declaration (<!DOCTYPE>), which no MediaWiki export has"},
        {"an export cut off", document.substr(0, document.size() / 2), "line "},
        {"bzip2 cut off", made_dump("export.cut.bz2"), "bzip2 data is damaged: the data ends inside a stream"},
        {"gzip cut off", made_dump("export.cut.gz"), "gzip data is damaged: the data ends inside a member"},
        {"xz cut off", made_dump("export.cut.xz"), "xz data is damaged: the data ends inside a stream"},
        {"zstd cut off", made_dump("export.cut.zst"), "zstd data is damaged: the data ends inside a frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.dump.empty()) {
            std::cout << "[   NOTE   ] case \"" << c.label << "\" left out here: its program was missing\n";
            continue;
        }
        ScratchDir dir;
        write_file(dir / "dump", c.dump);
        write_file(dir / "wiki_filtered.txt", "earlier\r\n");
        const ProcessResult run = run_dump(dir.path(), {"dump"});
        EXPECT_EQ(run.status, 1);
        const std::string start = "wiki_filter_dump: \"dump\": " + c.message;
        EXPECT_EQ(run.err.substr(0, start.size()), start) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "earlier\r\n");
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"dump", "wiki_filtered.txt"}));
    }
}

TEST(DumpOnWindows, RefusesAtOnceWhatItCannotDo) {
    ScratchDir dir;
    write_file(dir / "export.xml", example("export.xml"));
    write_file(dir / "export.7z",
               made_dump("export.7z").empty() ? "7z\xbc\xaf\x27\x1c" + std::string(26, '\0') : made_dump("export.7z"));
    write_file(dir / "export.zip", "PK\x03\x04" + example("export.xml"));
    fs::create_directory(dir / "folder");
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        int status;
        std::string message;  // the start of the one line
    };
    const Case cases[] = {
        {"a missing dump", {"export.xml", "missing.xml"}, 1, "cannot open \"missing.xml\": "},
        {"7z, which only 7-Zip unpacks",
         {"export.7z"},
         1,
         "\"export.7z\" is compressed with 7z, which this program does not unpack: unpack it with 7-Zip first"},
        {"a zip archive",
         {"export.xml", "export.zip"},
         1,
         "\"export.zip\" is a zip archive, which wiki_filter_dump does not read: unpack it first"},
        {"the output is a dump",
         {"export.xml", "-o", "export.xml"},
         1,
         "\"export.xml\" is the dump \"export.xml\"; refusing to overwrite it"},
        {"a folder in the output's place", {"export.xml", "-o", "folder"}, 1, "cannot write \"folder\": "},
        {"no dump", {"-q"}, 2, "no dump given (see wiki_filter_dump --help)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::set<std::string> before = names_in(dir.path());
        const ProcessResult run = run_dump(dir.path(), c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err.substr(0, 18 + c.message.size()), "wiki_filter_dump: " + c.message) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(names_in(dir.path()), before);
        EXPECT_TRUE(fs::is_empty(dir / "folder"));
    }
    const ProcessResult version = run_dump(dir.path(), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("wiki_filter_dump ") + WIKI_FILTER_VERSION + "\n");
}

TEST(DumpOnWindows, ASecondRunOnTheSameOutputIsRefusedAtOnceAndOthersGoAhead) {
    if (const std::string why = why_no_named_pipes(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ScratchDir dir;
    PipeFeed feed(dir / "slow.xml");
    ASSERT_TRUE(feed.ok()) << feed.failure();
    write_file(dir / "export.xml", example("export.xml"));
    fs::create_directory(dir / "sub");
    // The first run waits for the rest of its dump, holding its output's name.
    StartedProcess first = start_process({WIKI_FILTER_DUMP_PATH, "-q", "slow.xml"}, dir.path());
    const std::string document = example("export.xml");
    ASSERT_TRUE(feed.write(document.substr(0, 1000)));
    // Until the first run holds the name, a second one may still go
    // through: it is asked until it is refused, each run a whole one.
    ProcessResult second;
    ASSERT_TRUE(wait_until([&] {
        second = run_dump(dir.path(), {"-q", "-o", "wiki_filtered.txt", "export.xml"});
        return second.status != 0;
    }));
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, message_line("cannot write \"wiki_filtered.txt\": in use by another run"));
    struct Case {
        const char* label;
        std::string output;
        bool refused;
    };
    const std::string whole_path = (dir / "wiki_filtered.txt").string();
    const Case cases[] = {
        {"the same output by its whole path", whole_path, true},
        {"the same output through another folder's name", "sub\\..\\wiki_filtered.txt", true},
        {"the same output in other capitals", "WIKI_filtered.TXT", true},
        {"another output in the same folder", "other.txt", false},
        {"another output in another folder", "sub\\wiki_filtered.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ProcessResult run = run_dump(dir.path(), {"-q", "-o", c.output, "export.xml"});
        if (c.refused) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, message_line("cannot write \"" + c.output + "\": in use by another run"));
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(read_file(dir / c.output), example("expected_export_filtered.txt"));
        }
    }
    ASSERT_TRUE(feed.write(document.substr(1000)));
    feed.close();
    const ProcessResult run = finish_process(std::move(first));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), example("expected_export_filtered.txt"));
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"export.xml", "other.txt", "slow.xml", "sub", "wiki_filtered.txt"}));
}

}  // namespace
}  // namespace wiki_filter
