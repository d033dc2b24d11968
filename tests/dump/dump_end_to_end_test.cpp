// End-to-end tests of wiki_filter_dump: the built program run in a scratch
// folder on exports and three-line files, plain and compressed, its output
// compared byte for byte, its status and its one line on standard error
// checked; and every way a run can fail or be stopped, after which an
// earlier output must be as it was and nothing new may be left behind.
//
// WIKI_FILTER_DUMP_EXE overrides the program's path (the static program's
// run of the suite); WIKI_FILTER_RUNNER, when set, is a command prefix put
// in front of it (qemu-user for a cross-built program).

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process_runner.hpp"
#include "scratch_files.hpp"

namespace fs = std::filesystem;

namespace wiki_filter {
namespace {

// How each compression is made for the tests, by the format's own program.
struct Packer {
    const char* name;
    std::vector<std::string> command;    // reads the file named last, writes to standard output
    std::vector<const char*> unpackers;  // the decompressors of its format, each tried alone
    const char* package;                 // the Debian package of command[0]
    const char* archive = nullptr;       // where command writes instead, in its folder
};
const Packer PACKERS[] = {
    {"plain", {}, {}, ""},
    {"bzip2", {"bzip2", "-c"}, {"lbzip2", "pbzip2", "bzip2"}, "bzip2"},
    {"gzip", {"gzip", "-c", "-n"}, {"pigz", "gzip"}, "gzip"},
    {"xz", {"xz", "-c"}, {"xz"}, "xz-utils"},
    {"zstd", {"zstd", "-c", "-q"}, {"zstd"}, "zstd"},
    // pzstd's frames follow a skippable one.
    {"pzstd", {"pzstd", "-c", "-q"}, {"zstd"}, "zstd"},
    // 7-Zip writes an archive only to a file it can seek in.
    {"7z", {"7za", "a", "-bd", "-bso0", "packed.7z"}, {"7z", "7za", "7zz"}, "p7zip-full", "packed.7z"},
};

std::string program_path() {
    const char* exe = std::getenv("WIKI_FILTER_DUMP_EXE");
    return exe != nullptr && *exe != '\0' ? exe : WIKI_FILTER_DUMP_PATH;
}

// The program on PATH, as an absolute path ("" when it is not there).
std::string on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    std::istringstream folders(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

// The command that runs the program with `arguments`, with its signals at
// their defaults whatever the test's own are (`env_options` may set some
// otherwise), and PATH set to `path` when one is given.
std::vector<std::string> dump_command(const std::vector<std::string>& arguments, const std::string& path = "",
                                      const std::vector<std::string>& env_options = {}) {
    std::vector<std::string> command{on_path("env"), "--default-signal"};
    command.insert(command.end(), env_options.begin(), env_options.end());
    if (!path.empty()) {
        command.push_back("PATH=" + path);
    }
    if (const char* runner = std::getenv("WIKI_FILTER_RUNNER"); runner != nullptr && *runner != '\0') {
        std::istringstream words(runner);
        std::string word;
        words >> word;
        command.push_back(on_path(word));  // found before PATH changes
        while (words >> word) {
            command.push_back(word);
        }
    }
    command.push_back(program_path());
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

ProcessResult run_dump(const fs::path& folder, const std::vector<std::string>& arguments,
                       const std::string& path = "") {
    return run_process(dump_command(arguments, path), folder);
}

std::string message_line(const std::string& what) {
    return "wiki_filter_dump: " + what + "\n";
}

// The first line of what a program wrote to standard error (an emulator may
// add its own lines after the program's).
std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n') + 1);
}

// Whether the packer's program is missing here, so that the case `label`
// that needs it is left out; it says so, as the skipped-tests list reads.
bool packer_missing(const Packer& packer, const std::string& label) {
    if (packer.command.empty() || !on_path(packer.command[0]).empty()) {
        return false;
    }
    std::cout << "[   NOTE   ] case \"" << label << "\" left out here: no " << packer.command[0]
              << " to make the dump (Debian package " << packer.package << ")\n";
    return true;
}

// `bytes` as a file at `path`, compressed as `packer` says.
void write_packed(const fs::path& path, const std::string& bytes, const Packer& packer) {
    if (packer.command.empty()) {
        write_file(path, bytes);
        return;
    }
    ScratchDir scratch;
    write_file(scratch / "plain", bytes);
    std::vector<std::string> command = packer.command;
    command.push_back((scratch / "plain").string());
    ProcessResult packed = run_process(command, scratch.path());
    ASSERT_EQ(packed.status, 0) << packer.name << ": " << packed.err;
    write_file(path, packer.archive != nullptr ? read_file(scratch / packer.archive) : packed.out);
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::string example(const char* name) {
    return read_file(fs::path(WIKI_FILTER_DUMP_EXAMPLES) / name);
}

const std::string EXAMPLE_SUMMARY =
    "11 pages read, 9 written, 2 left out (1 with a title over 250 bytes, 1 too long: \"A page too long to "
    "filter\"); ";

TEST(DumpEndToEnd, FiltersTheExampleInEachCompressionWithEachDecompressor) {
    const std::string expected = example("expected_export_filtered.txt");
    ASSERT_FALSE(expected.empty());
    for (const Packer& packer : PACKERS) {
        if (packer_missing(packer, packer.name)) {
            continue;
        }
        // Every decompressor of the format that is installed, each found
        // alone on PATH, then whatever the program picks on the full PATH.
        std::vector<std::string> alone = {""};
        for (const char* program : packer.unpackers) {
            if (!on_path(program).empty()) {
                alone.push_back(on_path(program));
            }
        }
        for (const std::string& program : alone) {
            SCOPED_TRACE(std::string(packer.name) + (program.empty() ? "" : ", with " + program + " alone"));
            ScratchDir dir;
            ScratchDir bin;
            std::string path;
            if (!program.empty()) {
                fs::create_symlink(program, bin.path() / fs::path(program).filename());
                path = bin.path().string();
            }
            write_packed(dir / "dump", example("export.xml"), packer);
            write_file(dir / "wiki_filtered.txt", std::string(100000, 'o'));  // an earlier, longer output
            ProcessResult run = run_dump(dir.path(), {"dump"}, path);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(first_line(run.err).substr(0, 18 + EXAMPLE_SUMMARY.size()),
                      "wiki_filter_dump: " + EXAMPLE_SUMMARY);
            EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), expected);
            EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"dump", "wiki_filtered.txt"}));
        }
        // "-" is the standard input, a pipe (as from curl) or a file, its
        // kind found from its first bytes all the same.
        ScratchDir dir;
        write_packed(dir / "dump", example("export.xml"), packer);
        std::string command;
        for (const std::string& word : dump_command({"-q", "-o", "out", "-"})) {
            command += "'" + word + "' ";
        }
        for (const std::string& shell : {"cat dump | " + command, command + "< dump"}) {
            SCOPED_TRACE(std::string(packer.name) + ": " + shell);
            ProcessResult run = run_process({"/bin/sh", "-c", shell}, dir.path());
            if (std::string_view(packer.name) == "7z" && shell.starts_with("cat")) {
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(first_line(run.err), message_line("\"standard input\" is a 7z archive in a pipe, which "
                                                            "7-Zip cannot read: save it to a file first"));
                continue;
            }
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(read_file(dir / "out"), expected);
            fs::remove(dir / "out");
        }
    }
}

// Each decompressor is given the run's jobs as its threads: --jobs, or by
// default the processors the run may use (its CPU affinity).
TEST(DumpEndToEnd, GivesEachDecompressorTheJobsAsItsThreads) {
    struct Case {
        const char* program;
        std::string magic;
        std::vector<std::string> options;  // before the dump
        std::string arguments;             // what the decompressor is given
    };
    const Case cases[] = {
        {"lbzip2", "BZh91AY&SY", {"-j", "3"}, "-dc -n 3"},
        {"pbzip2", "BZh91AY&SY", {"-j", "3"}, "-dc -p3"},
        {"bzip2", "BZh91AY&SY", {"-j", "3"}, "-dc"},
        {"pigz", "\x1f\x8b", {"--jobs=5"}, "-dc -p 5"},
        {"xz",
         std::string("\xfd"
                     "7zXZ\0",
                     6),
         {"-j", "2"},
         "-dc -T2"},
        {"zstd", "\x28\xb5\x2f\xfd", {"-j", "4"}, "-dc -T4"},
        {"lbzip2", "BZh91AY&SY", {}, "-dc -n 1"},  // under taskset -c 0, below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + (c.options.empty() ? ", one processor" : ", " + c.options.back()));
        ScratchDir bin;
        ScratchDir dir;
        write_file(bin / c.program, "#!/bin/sh\necho \"$@\" > '" + (dir / "arguments").string() + "'\nexec " +
                                        on_path("cat") + " '" + WIKI_FILTER_DUMP_EXAMPLES + "/export.xml'\n");
        fs::permissions(bin / c.program, fs::perms::owner_all);
        write_file(dir / "dump", c.magic);
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"-q", "dump"});
        std::vector<std::string> command = dump_command(arguments, bin.path().string());  // it alone
        if (c.options.empty()) {
            const std::string taskset = on_path("taskset");
            if (taskset.empty()) {
                std::cout
                    << "[   NOTE   ] case \"one processor\" left out here: no taskset (Debian package util-linux)\n";
                continue;
            }
            command.insert(command.begin(), {taskset, "-c", "0"});
        }
        ProcessResult run = run_process(command, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(dir / "arguments"), c.arguments + "\n");
        EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), example("expected_export_filtered.txt"));
    }
}

TEST(DumpEndToEnd, ReadsTheExampleInUtf16AndWithPrefixesAsItIs) {
    const std::string document = example("export.xml");
    std::string prefixed = std::regex_replace(document, std::regex("<(/?)([A-Za-z])"), "<$1mw:$2");
    prefixed.replace(prefixed.find("xmlns=\""), 7, "xmlns:mw=\"");
    // UTF-16 as iconv writes it: after a byte order mark, and without one
    // in each byte order.
    const Packer forms[] = {
        {"UTF-16", {"iconv", "-f", "UTF-8", "-t", "UTF-16"}, {}, "libc-bin"},
        {"UTF-16LE", {"iconv", "-f", "UTF-8", "-t", "UTF-16LE"}, {}, "libc-bin"},
        {"UTF-16BE", {"iconv", "-f", "UTF-8", "-t", "UTF-16BE"}, {}, "libc-bin"},
        {"prefixed", {}, {}, ""},
    };
    ScratchDir dir;
    write_file(dir / "export.xml", document);
    const ProcessResult twin = run_dump(dir.path(), {"-q", "-r", "export.xml"});
    ASSERT_EQ(twin.status, 0) << twin.err;
    for (const Packer& form : forms) {
        SCOPED_TRACE(form.name);
        write_packed(dir / "dump", form.command.empty() ? prefixed : document, form);
        ProcessResult run = run_dump(dir.path(), {"-q", "dump"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), example("expected_export_filtered.txt"));
        ProcessResult records = run_dump(dir.path(), {"-q", "-r", "dump"});
        EXPECT_EQ(records.status, 0) << records.err;
        EXPECT_TRUE(records.out == twin.out) << "the records differ from the UTF-8 export's";
    }
}

TEST(DumpEndToEnd, WritesTheThreeLineFormWithRecordsAndFiltersItLikeWikiFilter) {
    ScratchDir dir;
    write_file(dir / "export.xml", example("export.xml"));
    ProcessResult records = run_dump(dir.path(), {"--records", "--quiet", "export.xml"});
    EXPECT_EQ(records.status, 0) << records.err;
    EXPECT_EQ(records.err, "");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"export.xml"}) << "--records writes no file";
    // The three-line form, read back as a dump, gives the same output.
    for (const Packer& packer : PACKERS) {
        if (packer_missing(packer, std::string(packer.name) + ", records")) {
            continue;
        }
        SCOPED_TRACE(packer.name);
        write_packed(dir / "records", records.out, packer);
        ProcessResult run = run_dump(dir.path(), {"-q", "records"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), example("expected_export_filtered.txt"));
    }
    // A 0x1A ends the three-line form (what follows is never read), also
    // far before the end of a compressed dump; a first title may start
    // with "<" when no name follows it.
    for (const Packer& packer : PACKERS) {
        if (packer_missing(packer, std::string(packer.name) + ", 0x1A")) {
            continue;
        }
        SCOPED_TRACE(std::string(packer.name) + ", 0x1A");
        write_packed(dir / "records", "<3\r\nthumb.\r\n\r\nB\r\n\x1a" + std::string(3'000'000, 'x'), packer);
        ProcessResult run = run_dump(dir.path(), {"-q", "records"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "<3\r\n.\r\n\r\nB\r\n");
    }
    // A line over the limit in the three-line form leaves its record out,
    // and the records after it are framed as before.
    const std::string too_long(1'024'000, 'x');
    // A title is named with its control characters escaped, C1 ones too.
    write_file(dir / "records", "A\r\nthumb.\r\n\r\n" + too_long + "\r\nt\r\nc\r\nB\r\n" + too_long +
                                    "\r\nc\r\nC\x1b[2J\xc2\x9b"
                                    "2J\xc2\x9d\r\nt\r\n" +
                                    too_long + "\r\nD\r\nthumb \r\n");
    ProcessResult run = run_dump(dir.path(), {"records", "--output", "out.txt"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "out.txt"), "A\r\n.\r\n\r\nD\r\n\r\n");
    const std::string summary =
        "wiki_filter_dump: 5 pages read, 2 written, 3 left out (3 too long: \"(a head line over 1023999 bytes)\", "
        "\"B\", \"C\\x1b[2J\\xc2\\x9b"
        "2J\\xc2\\x9d\"); ";
    EXPECT_EQ(first_line(run.err).substr(0, summary.size()), summary);
}

TEST(DumpEndToEnd, JoinsThePartsInTheOrderGivenWhateverTheJobs) {
    // The example split into three exports, one plain, one of bzip2 and one
    // of the three-line form of gzip.
    const std::string document = example("export.xml");
    const std::size_t first_page = document.find("  <page>");
    const std::size_t third_page = document.find("  <page>", document.find("  <page>", first_page + 1) + 1);
    const std::size_t end = document.rfind("</mediawiki>");
    ASSERT_NE(third_page, std::string::npos);
    const std::string head = document.substr(0, first_page);
    ScratchDir dir;
    write_file(dir / "1.xml", head + document.substr(first_page, third_page - first_page) + "</mediawiki>\n");
    write_packed(dir / "2.bz2", head + document.substr(third_page, end - third_page) + "</mediawiki>\n", PACKERS[1]);
    write_packed(dir / "3.gz", "Cat\r\n[[a.jpg|thumb|A cat]]\r\n\r\n", PACKERS[2]);
    write_file(dir / "example.xml", document);
    for (const char* jobs : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        ProcessResult run = run_dump(dir.path(), {"-q", "-j", jobs, "1.xml", "2.bz2", "3.gz"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(dir / "wiki_filtered.txt"),
                  example("expected_export_filtered.txt") + "Cat\r\n[[a.jpg|()|A cat]]\r\n\r\n");
        ProcessResult records = run_dump(dir.path(), {"-q", "-j", jobs, "-r", "3.gz", "1.xml", "3.gz"});
        EXPECT_EQ(records.status, 0) << records.err;
        EXPECT_EQ(records.out.substr(0, 28), "Cat\n[[a.jpg|thumb|A cat]]\n\nD");
        EXPECT_EQ(records.out.substr(records.out.size() - 27), "Cat\n[[a.jpg|thumb|A cat]]\n\n");
        // The summary adds up every part's figures: here two parts that
        // each leave out a page of each kind.
        ProcessResult twice = run_dump(dir.path(), {"-j", jobs, "-o", "twice.txt", "example.xml", "example.xml"});
        EXPECT_EQ(twice.status, 0) << twice.err;
        const std::string summary =
            "wiki_filter_dump: 22 pages read, 18 written, 4 left out (2 with a title over 250 bytes, 2 too long: "
            "\"A page too long to filter\", \"A page too long to filter\"); ";
        EXPECT_EQ(first_line(twice.err).substr(0, summary.size()), summary) << twice.err;
        EXPECT_EQ(read_file(dir / "twice.txt"),
                  example("expected_export_filtered.txt") + example("expected_export_filtered.txt"));
    }
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"1.xml", "2.bz2", "3.gz", "example.xml", "twice.txt", "wiki_filtered.txt"}));

    // Far more parts than the run may have files open: each dump is opened
    // only when its turn comes, and the parts begun are bounded by the jobs.
    const std::string prlimit = on_path("prlimit");
    if (prlimit.empty()) {
        std::cout << "[   NOTE   ] case \"parts beyond the limit of open files\" left out here: no prlimit "
                     "(Debian package util-linux)\n";
        return;
    }
    ScratchDir many;
    std::vector<std::string> arguments{"-q", "-j", "4"};
    std::string expected;
    for (int part = 0; part < 300; ++part) {
        const std::string name = "part" + std::to_string(part);
        write_file(many / name, name + "\nthumb.\n\n");
        arguments.push_back(name);
        expected += name + "\r\n.\r\n\r\n";
    }
    std::vector<std::string> limited{prlimit, "--nofile=64"};
    for (const std::string& word : dump_command(arguments)) {
        limited.push_back(word);
    }
    ProcessResult run = run_process(limited, many.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(many / "wiki_filtered.txt") == expected) << "300 parts are not joined in order";
}

TEST(DumpEndToEnd, ReadsSixteenOrdinaryPartsAtOnce) {
    // Parts of 2 MB, each read by its own parser at the same time: none may
    // run out of memory because of the others.
    constexpr int PARTS = 16;
    const std::string document = example("export.xml");
    const std::size_t first_page = document.find("  <page>");
    const std::size_t end = document.rfind("</mediawiki>");
    std::string part = document.substr(0, first_page);
    while (part.size() < 2'000'000) {
        part += document.substr(first_page, end - first_page);
    }
    part += "</mediawiki>\n";
    ScratchDir dir;
    std::vector<std::string> arguments = {"-q", "-j", std::to_string(PARTS)};
    for (int index = 0; index < PARTS; ++index) {
        const std::string name = "part" + std::to_string(index) + ".xml";
        write_file(dir / name, part);
        arguments.push_back(name);
    }
    ProcessResult one = run_dump(dir.path(), {"-q", "-o", "one.txt", "part0.xml"});
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string one_part = read_file(dir / "one.txt");
    std::string all;
    for (int index = 0; index < PARTS; ++index) {
        all += one_part;
    }
    ProcessResult run = run_dump(dir.path(), arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(read_file(dir / "wiki_filtered.txt") == all) << "the parts are not joined as one part each";
}

TEST(DumpEndToEnd, TakesTheNamespacesAndRedirectsAskedFor) {
    ScratchDir dir;
    write_file(dir / "export.xml", example("export.xml"));
    ProcessResult run = run_dump(dir.path(), {"-r", "-n", "1", "--namespace=14", "export.xml"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, 15), "Talk:Keilwelle\n");
    EXPECT_NE(run.out.find("\n\nCategory:Drums\n"), std::string::npos);
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 6);
    ProcessResult articles = run_dump(dir.path(), {"-r", "-q", "--skip-redirects", "export.xml"});
    EXPECT_EQ(articles.out.find("#REDIRECT"), std::string::npos);
    EXPECT_NE(articles.out.find("Magnar S\xc3\xa6tre\n"), std::string::npos);
}

// A dump that fails part of the way: the earlier output stays, and nothing
// else is left in the folder, whatever the compression.
TEST(DumpEndToEnd, AFailedRunLeavesTheEarlierOutputAndNothingElse) {
    const std::string document = example("export.xml");
    struct Case {
        const char* label;
        std::string dump;
        std::string_view message;  // the start of what follows "wiki_filter_dump: "dump": "
        bool damage_archive = false;
    };
    const Case cases[] = {
        {"an external entity",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE m [<!ENTITY x SYSTEM "
         "\"file:///etc/passwd\">]>\n<mediawiki>&x;</mediawiki>\n",
         "line 2, column 13: a document type declaration (<!DOCTYPE>), which no MediaWiki export has"},
        {"another document", "<html><body>" + std::string(100000, 'x') + "</body></html>\n",
         "line 1, column 1: not a MediaWiki export: its first element is <html>"},
        {"an export cut off", document.substr(0, document.size() / 2), "line "},
        {"a damaged archive", document, "", true},
    };
    for (const Packer& packer : PACKERS) {
        for (const Case& c : cases) {
            if ((c.damage_archive && packer.command.empty()) ||
                packer_missing(packer, std::string(packer.name) + ", " + c.label)) {
                continue;
            }
            SCOPED_TRACE(std::string(packer.name) + ", " + c.label);
            ScratchDir dir;
            write_packed(dir / "dump", c.dump, packer);
            if (c.damage_archive) {  // cut off in the middle
                std::string packed = read_file(dir / "dump");
                write_file(dir / "dump", packed.substr(0, packed.size() / 2));
            }
            write_file(dir / "wiki_filtered.txt", "earlier\r\n");
            ProcessResult run = run_dump(dir.path(), {"dump"});
            EXPECT_EQ(run.status, 1);
            const std::string start = "wiki_filter_dump: \"dump\": ";
            EXPECT_EQ(run.err.substr(0, start.size() + c.message.size()), start + std::string(c.message)) << run.err;
            if (c.damage_archive) {
                EXPECT_NE(run.err.find(" failed (exit status "), std::string::npos) << run.err;
            }
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "earlier\r\n");
            EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"dump", "wiki_filtered.txt"}));
        }
    }
}

TEST(DumpEndToEnd, RefusesAtOnceWhatItCannotDo) {
    ScratchDir dir;
    write_file(dir / "export.xml", example("export.xml"));
    write_packed(dir / "export.xz", example("export.xml"), PACKERS[3]);
    write_file(dir / "export.7z", "7z\xbc\xaf\x27\x1c" + std::string(26, '\0'));
    write_file(dir / "export.zip", "PK\x03\x04" + example("export.xml"));
    write_file(dir / "export.lz4", "\x04\x22\x4d\x18" + example("export.xml"));
    fs::create_directory(dir / "folder");
    ScratchDir empty_bin;
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        std::string path;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"a missing dump",
         {"export.xml", "missing.xml"},
         "",
         1,
         "cannot open \"missing.xml\": No such file or directory"},
        {"a folder as dump", {"folder"}, "", 1, "cannot open \"folder\": Is a directory"},
        {"no decompressor",
         {"export.xz"},
         empty_bin.path().string(),
         1,
         "\"export.xz\" is compressed with xz, and xz is not on PATH: install it (Debian package xz-utils)"},
        {"no 7-Zip program",
         {"export.7z"},
         empty_bin.path().string(),
         1,
         "\"export.7z\" is compressed with 7z, and none of 7z, 7za, 7zz is on PATH: install one (Debian packages "
         "p7zip-full, 7zip)"},
        {"a zip archive",
         {"export.xml", "export.zip"},
         "",
         1,
         "\"export.zip\" is a zip archive, which wiki_filter_dump does not read: unpack it first"},
        {"lz4",
         {"export.lz4"},
         "",
         1,
         "\"export.lz4\" is compressed with lz4, which wiki_filter_dump does not read: unpack it first"},
        {"a name with control characters",
         {"a\x1b]0;b\x07\xc2\x9b"
          "2J\xff.xml"},
         "",
         1,
         "cannot open \"a\\x1b]0;b\\x07\\xc2\\x9b"
         "2J\\xff.xml\": No such file or directory"},
        {"an option with control characters",
         {"--\x1b[2J", "export.xml"},
         "",
         2,
         "unknown option \"--\\x1b[2J\" (see wiki_filter_dump --help)"},
        {"a folder in the output's place",
         {"export.xml", "-o", "folder"},
         "",
         1,
         "cannot write \"folder\": Is a directory"},
        {"an output in a missing folder",
         {"export.xml", "-o", "missing/out.txt"},
         "",
         1,
         "cannot create \"missing/out.txt\": No such file or directory"},
        {"the output is a dump",
         {"export.xz", "export.xml", "-o", "export.xml"},
         "",
         1,
         "\"export.xml\" is the dump \"export.xml\"; refusing to overwrite it"},
        {"no dump", {"-q"}, "", 2, "no dump given (see wiki_filter_dump --help)"},
        {"a wrong option",
         {"--jobs=0", "export.xml"},
         "",
         2,
         "--jobs needs a number from 1 to 256, not \"0\" (see wiki_filter_dump --help)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::set<std::string> before = names_in(dir.path());
        ProcessResult run = run_dump(dir.path(), c.arguments, c.path);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(first_line(run.err), message_line(c.message));
        EXPECT_EQ(names_in(dir.path()), before);
        EXPECT_TRUE(fs::is_empty(dir / "folder"));
    }
    ProcessResult help = run_dump(dir.path(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.substr(0, 44), "Usage: wiki_filter_dump [OPTION]... DUMP...\n");
    ProcessResult version = run_dump(dir.path(), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("wiki_filter_dump ") + WIKI_FILTER_VERSION + "\n");
}

TEST(DumpEndToEnd, ReportsAFullDevice) {
    ScratchDir dir;
    write_file(dir / "export.xml", example("export.xml"));
    ProcessResult run = run_dump(dir.path(), {"export.xml", "-o", "/dev/full"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(first_line(run.err), message_line("cannot write \"/dev/full\": No space left on device"));
    ProcessResult null = run_dump(dir.path(), {"-q", "export.xml", "-o", "/dev/null"});
    EXPECT_EQ(null.status, 0) << null.err;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"export.xml"});
}

#if defined(WIKI_FILTER_SYSCALL_FAULTS)
// With the test's fault library preloaded (tests/syscall_faults.cpp): a disk
// that fills up, a flush to the disk that fails, a file system without
// unnamed files (the fallback, a named partial file, and the parts' scratch
// files when there are several dumps), and the failures of making and
// naming the output.
TEST(DumpEndToEnd, KeepsItsPromisesOnAFullDiskAndWithoutUnnamedFiles) {
    if (std::getenv("WIKI_FILTER_RUNNER") != nullptr || std::getenv("WIKI_FILTER_DUMP_EXE") != nullptr) {
        GTEST_SKIP() << "a library is preloaded only into this machine's dynamic program";
    }
    const std::string expected = example("expected_export_filtered.txt");
    struct Case {
        const char* label;
        std::string faults;
        bool damage_archive;
        int status;
        std::string message;    // the one line on standard error; empty: the summary, and success
        int dumps = 1;          // copies of the dump, each a part of the run, the damaged one last
        bool in_place = false;  // a failed run whose complete output is at its name all the same
    };
    const Case cases[] = {
        {"a full disk", "write_error=4096:ENOSPC", false, 1,
         "cannot write \"wiki_filtered.txt\": No space left on device"},
        {"the output's flush to the disk fails", "fsync_error=EIO", false, 1,
         "cannot write \"wiki_filtered.txt\": Input/output error"},
        {"the folder's flush to the disk fails", "folder_fsync_error=EIO", false, 1,
         "\"wiki_filtered.txt\" is complete and in place, but its folder could not be flushed: Input/output error", 1,
         true},
        {"no unnamed files", "tmpfile_error=EOPNOTSUPP", false, 0, ""},
        {"no unnamed files, three dumps", "tmpfile_error=EOPNOTSUPP", false, 0, "", 3},
        {"no unnamed files, three dumps, the last a damaged archive", "tmpfile_error=EOPNOTSUPP", true, 1, "", 3},
        {"no unnamed files, two dumps, and a full disk", "tmpfile_error=EOPNOTSUPP,write_error=6000:ENOSPC", false, 1,
         "cannot write \"wiki_filtered.txt\": No space left on device", 2},
        {"no unnamed files, and the output's flush fails", "tmpfile_error=EOPNOTSUPP,fsync_error=EIO", false, 1,
         "cannot write \"wiki_filtered.txt\": Input/output error"},
        {"no unnamed files and a full disk", "tmpfile_error=EINVAL,write_error=4096:ENOSPC", false, 1,
         "cannot write \"wiki_filtered.txt\": No space left on device"},
        {"no unnamed files and a damaged archive", "tmpfile_error=EISDIR", true, 1, ""},
        {"unnamed files refused for another reason", "tmpfile_error=EACCES", false, 1,
         "cannot create \"wiki_filtered.txt\": Permission denied"},
        {"the complete output cannot be named", "link_error=ENOSPC", false, 1,
         "cannot create \"wiki_filtered.txt\": No space left on device"},
    };
    for (const Packer& packer : PACKERS) {
        for (const Case& c : cases) {
            if ((c.damage_archive && packer.command.empty()) ||
                packer_missing(packer, std::string(packer.name) + ", " + c.label)) {
                continue;
            }
            SCOPED_TRACE(std::string(packer.name) + ", " + c.label);
            ScratchDir dir;
            std::vector<std::string> arguments = {"-q", "-j", std::to_string(c.dumps)};
            std::set<std::string> names = {"wiki_filtered.txt"};
            for (int dump = 1; dump <= c.dumps; ++dump) {
                const std::string name = dump == 1 ? "dump" : "dump." + std::to_string(dump);
                write_packed(dir / name, example("export.xml"), packer);
                if (c.damage_archive && dump == c.dumps) {
                    const std::string packed = read_file(dir / name);
                    write_file(dir / name, packed.substr(0, packed.size() / 2));
                }
                arguments.push_back(name);
                names.insert(name);
            }
            write_file(dir / "wiki_filtered.txt", "earlier\r\n");
            ProcessResult run = run_process(
                dump_command(arguments, "",
                             {std::string("LD_PRELOAD=") + WIKI_FILTER_SYSCALL_FAULTS, "WIKI_FILTER_FAULTS=" + c.faults,
                              // the sanitizers' runtime need not come first then
                              "ASAN_OPTIONS=verify_asan_link_order=0"}),
                dir.path());
            EXPECT_EQ(run.status, c.status) << run.err;
            if (!c.message.empty()) {
                EXPECT_EQ(run.err, message_line(c.message));
            } else if (c.status != 0) {
                const std::string start = "wiki_filter_dump: \"dump";
                EXPECT_EQ(run.err.substr(0, start.size()), start) << run.err;
            }
            std::string whole;
            for (int dump = 0; dump < c.dumps; ++dump) {
                whole += expected;
            }
            const bool published = c.status == 0 || c.in_place;
            EXPECT_TRUE(read_file(dir / "wiki_filtered.txt") == (published ? whole : "earlier\r\n"))
                << (published ? "the output is not the expected one" : "the earlier output was changed");
            EXPECT_EQ(names_in(dir.path()), names) << "a partial or scratch file is left";
        }
    }
    // With --records the parts after the first wait in scratch files in
    // TMPDIR, which the message names when they cannot be written (the
    // standard output, which the faults leave alone, took its part).
    ScratchDir dir;
    ScratchDir temporary;
    write_file(dir / "dump", example("export.xml"));
    ProcessResult run =
        run_process(dump_command({"-q", "-r", "dump", "dump"}, "",
                                 {std::string("LD_PRELOAD=") + WIKI_FILTER_SYSCALL_FAULTS,
                                  "WIKI_FILTER_FAULTS=write_error=0:ENOSPC", "TMPDIR=" + temporary.path().string(),
                                  "ASAN_OPTIONS=verify_asan_link_order=0"}),
                    dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message_line("cannot write a scratch file in \"" + temporary.path().string() +
                                    "\": No space left on device"));
    EXPECT_TRUE(fs::is_empty(temporary.path()));
}
#endif

// A decompressor that never ends. It writes the start of an export, notes
// its own process number and its parent's (the program's), and then either
// writes a space every 50 ms until a write fails (`writes`: it ends by
// itself once the program has gone, on the broken pipe), or blocks for an
// hour without writing (`silent`: only the program's kill ends it). Put
// first on PATH as lbzip2, it unpacks every dump whose first bytes are bzip2's.
enum class Stuck { writes, silent };

class StuckDecompressor {
public:
    explicit StuckDecompressor(Stuck how = Stuck::writes) {
        const fs::path script = bin_ / "lbzip2";
        const std::string note = (notes_ / "processes").string();
        write_file(script,
                   "#!/bin/sh\nprintf '<mediawiki><page><title>A</title>'\necho $$ $PPID > '" + note + ".new'\nmv '" +
                       note + ".new' '" + note + "'\n" +
                       (how == Stuck::writes ? "while printf ' '; do sleep 0.05; done\n" : "exec sleep 3600\n"));
        fs::permissions(script, fs::perms::owner_all);
    }

    // A silent one that outlived its test is ended here.
    ~StuckDecompressor() {
        if (const pid_t self = noted(0); self > 0) {
            (void)::kill(self, SIGKILL);
        }
    }

    StuckDecompressor(const StuckDecompressor&) = delete;
    StuckDecompressor& operator=(const StuckDecompressor&) = delete;

    std::string path() const { return bin_.path().string() + ":" + std::getenv("PATH"); }

    // The program's process number, once the decompressor has started.
    pid_t program() const { return started() ? noted(1) : -1; }

    // The decompressor's own process number, once it has started.
    pid_t decompressor() const { return started() ? noted(0) : -1; }

private:
    bool started() const {
        return wait_until([&] { return fs::exists(notes_ / "processes"); });
    }

    // The number at `index` of the note (0: the decompressor, 1: the program), or -1.
    pid_t noted(int index) const {
        std::istringstream numbers(read_file(notes_ / "processes"));
        pid_t pids[2] = {-1, -1};
        numbers >> pids[0] >> pids[1];
        return pids[index];
    }

    ScratchDir bin_;
    ScratchDir notes_;
};

// A file of /proc, or "" when the process it describes has gone meanwhile
// (the read of a process's stat fails once it has ended).
std::string read_proc_file(const fs::path& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return {};
    }
    std::string text;
    char block[4096];
    for (ssize_t got; (got = ::read(file, block, sizeof block)) > 0;) {
        text.append(block, static_cast<std::size_t>(got));
    }
    ::close(file);
    return text;
}

// Whether the process `pid` still runs: a zombie, or a process gone, no longer does.
bool still_runs(pid_t pid) {
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t state = stat.rfind(')');
    return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
}

// Sends `signal_number` to the program `pid` as `kill` does. Under an
// emulator it goes to the program's signal thread itself, once that waits in
// sigwait (as the kernel names each thread's wait in /proc: wchan):
// qemu-user hands a signal for the process to whichever thread it
// interrupts, which may never take it. Returns the call's success.
bool send_stop_signal(pid_t pid, int signal_number) {
    if (std::getenv("WIKI_FILTER_RUNNER") == nullptr) {
        return ::kill(pid, signal_number) == 0;
    }
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    pid_t waiting = -1;
    const bool found = wait_until([&] {
        if (!still_runs(pid)) {
            return true;  // gone: nothing to send to
        }
        std::error_code ignored;
        for (const auto& task : fs::directory_iterator(tasks, ignored)) {
            if (read_proc_file(task.path() / "wchan").find("sigtimedwait") != std::string::npos) {
                waiting = static_cast<pid_t>(std::stol(task.path().filename().string()));
                return true;
            }
        }
        return false;
    });
    return found && waiting > 0 && ::syscall(SYS_tgkill, pid, waiting, signal_number) == 0;
}

// Makes this test's process the one that orphans of its descendants are
// given to, for as long as it lives: a decompressor that the program left
// behind becomes this process's child, so that the test can wait for it
// and tell whether it was ended.
class OrphansComeHere {
public:
    OrphansComeHere() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~OrphansComeHere() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    OrphansComeHere(const OrphansComeHere&) = delete;
    OrphansComeHere& operator=(const OrphansComeHere&) = delete;
};

// How a child of the program that has ended was left: reaped by the
// program (as it must be), a zombie given to this process (the program
// killed it but did not wait for it), or still running after
// PROCESS_TIME_LIMIT (the program did not end it). A zombie is reaped here.
enum class Left { reaped, zombie, running };

Left how_left(pid_t pid) {
    pid_t reaped = 0;
    (void)wait_until([&] {
        int status = 0;
        reaped = ::waitpid(pid, &status, WNOHANG);
        return reaped != 0;
    });
    return reaped == pid ? Left::zombie : reaped < 0 && errno == ECHILD ? Left::reaped : Left::running;
}

TEST(DumpEndToEnd, AStopSignalLeavesTheEarlierOutputNoFileAndNoChild) {
    struct Case {
        int signal_number;
        const char* name;
        Stuck decompressor;
    };
    const Case cases[] = {
        {SIGINT, "INT", Stuck::silent},   {SIGTERM, "TERM", Stuck::silent}, {SIGHUP, "HUP", Stuck::silent},
        {SIGQUIT, "QUIT", Stuck::silent}, {SIGTERM, "TERM", Stuck::writes},
    };
    OrphansComeHere orphans;
    for (const auto& [signal_number, name, decompressor] : cases) {
        SCOPED_TRACE(std::string(name) +
                     (decompressor == Stuck::silent ? ", a silent decompressor" : ", a writing one"));
        ScratchDir dir;
        StuckDecompressor stuck(decompressor);
        write_file(dir / "dump.bz2", "BZh91AY&SY");
        write_file(dir / "wiki_filtered.txt", "earlier\r\n");
        StartedProcess started = start_process(dump_command({"dump.bz2"}, stuck.path()), dir.path());
        const pid_t program = stuck.program();
        ASSERT_GT(program, 0) << "the decompressor did not start";
        const pid_t child = stuck.decompressor();
        ASSERT_TRUE(send_stop_signal(program, signal_number));
        (void)::kill(program, signal_number);  // a second one at once (Ctrl-C pressed twice) changes nothing
        ProcessResult run = finish_process(std::move(started));
        EXPECT_EQ(run.status, 128 + signal_number);
        EXPECT_EQ(first_line(run.err),
                  message_line("stopped by SIG" + std::string(name) + "; \"wiki_filtered.txt\" was not written"));
        EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "earlier\r\n");
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"dump.bz2", "wiki_filtered.txt"}));
        const Left left = how_left(child);
        EXPECT_NE(left, Left::running) << "the decompressor outlived the run";
        EXPECT_NE(left, Left::zombie) << "the run ended before it reaped its decompressor";
    }
}

// A signal ends the run whatever its main thread waits for: here the
// opening of a named pipe as the output, which no one reads.
TEST(DumpEndToEnd, AStopSignalEndsARunThatWaitsForItsOutput) {
    ScratchDir dir;
    // The dump a named pipe too, which the run holds open from its check
    // on (a regular file it opens only when its turn comes).
    PipeFeed dump(dir / "export.xml");
    ASSERT_TRUE(dump.ok()) << dump.failure();
    ASSERT_EQ(::mkfifo((dir / "out").c_str(), 0600), 0);
    StartedProcess started = start_process(dump_command({"export.xml", "-o", "out"}), dir.path());
    // The program (or the emulator running it, in the same process) waits
    // in its open of the output once it is past its start-up: it holds the
    // dump open then.
    const pid_t program = static_cast<pid_t>(process_id(started));
    const fs::path open_files = "/proc/" + std::to_string(program) + "/fd";
    ASSERT_TRUE(wait_until([&] {
        std::error_code ignored;
        for (const auto& open_file : fs::directory_iterator(open_files, ignored)) {
            if (fs::read_symlink(open_file.path(), ignored) == dir / "export.xml") {
                return true;
            }
        }
        return false;
    }));
    ASSERT_TRUE(send_stop_signal(program, SIGTERM));
    ProcessResult run = finish_process(std::move(started), std::chrono::milliseconds(10'000));
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
    EXPECT_EQ(first_line(run.err), message_line("stopped by SIGTERM; \"out\" was not written"));
}

TEST(DumpEndToEnd, ASignalIgnoredAtTheStartStaysIgnored) {
    ScratchDir dir;
    StuckDecompressor stuck;
    write_file(dir / "dump.bz2", "BZh91AY&SY");
    StartedProcess started =
        start_process(dump_command({"dump.bz2"}, stuck.path(), {"--ignore-signal=HUP"}), dir.path());
    const pid_t program = stuck.program();
    ASSERT_GT(program, 0);
    // Both at once: a HUP the run took would end it before the TERM, as the
    // lower-numbered of two pending signals is taken first.
    ASSERT_TRUE(send_stop_signal(program, SIGHUP));
    ASSERT_TRUE(send_stop_signal(program, SIGTERM));
    ProcessResult run = finish_process(std::move(started));
    EXPECT_EQ(run.status, 128 + SIGTERM) << "a HUP ignored by the caller stopped the run";
    EXPECT_EQ(first_line(run.err), message_line("stopped by SIGTERM; \"wiki_filtered.txt\" was not written"));
}

// While a run goes, a second run on its output is refused at once, and one
// on another output in the same folder goes ahead (the lock is the name's).
// A run killed with kill -9 blocks nothing; where the file system has no
// unnamed files it leaves its partial file, which the next run on the same
// output removes, as it does every leftover that no run holds, and no other.
TEST(DumpEndToEnd, ASecondRunIsRefusedAndAKilledRunBlocksNothing) {
    const std::string expected = example("expected_export_filtered.txt");
    struct {
        const char* label;
        std::string faults;  // preloaded into every run, "" for none
    } const paths[] = {
        {"unnamed files", ""},
        {"no unnamed files", "tmpfile_error=EOPNOTSUPP"},
    };
    struct {
        const char* label;
        std::vector<std::string> arguments;
        std::string message;  // the first line on standard error; empty: status 0
        const char* written;  // the output it writes, if it succeeds
    } const second_runs[] = {
        {"the same output", {"export.xml"}, "cannot write \"wiki_filtered.txt\": in use by another run", nullptr},
        {"another output in the same folder", {"-q", "export.xml", "-o", "other.txt"}, "", "other.txt"},
        {"the same output by a path through another folder",
         {"export.xml", "--output=sub/../wiki_filtered.txt"},
         "cannot write \"sub/../wiki_filtered.txt\": in use by another run",
         nullptr},
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.label);
#if defined(WIKI_FILTER_SYSCALL_FAULTS)
        const bool can_preload =
            std::getenv("WIKI_FILTER_RUNNER") == nullptr && std::getenv("WIKI_FILTER_DUMP_EXE") == nullptr;
        std::vector<std::string> preload;
        if (!path.faults.empty()) {
            preload = {std::string("LD_PRELOAD=") + WIKI_FILTER_SYSCALL_FAULTS, "WIKI_FILTER_FAULTS=" + path.faults,
                       "ASAN_OPTIONS=verify_asan_link_order=0"};
        }
#else
        const bool can_preload = false;
        const std::vector<std::string> preload;
#endif
        if (!path.faults.empty() && !can_preload) {
            std::cout << "[   NOTE   ] case \"" << path.label
                      << "\" left out here: a library is preloaded only into this machine's dynamic program\n";
            continue;
        }
        ScratchDir dir;
        StuckDecompressor stuck;
        write_file(dir / "dump.bz2", "BZh91AY&SY");
        write_file(dir / "export.xml", example("export.xml"));
        write_file(dir / "wiki_filtered.txt", "earlier\r\n");
        fs::create_directory(dir / "sub");
        const std::set<std::string> before = names_in(dir.path());
        StartedProcess first = start_process(dump_command({"dump.bz2"}, stuck.path(), preload), dir.path());
        const pid_t program = stuck.program();
        ASSERT_GT(program, 0);
        const pid_t child = stuck.decompressor();
        // Where there are no unnamed files, the running run's partial file.
        const std::string partial = ".wiki_filtered.txt." + std::to_string(program) + ".0";
        std::set<std::string> while_running = before;
        if (!path.faults.empty()) {
            while_running.insert(partial);
        }
        EXPECT_EQ(names_in(dir.path()), while_running);

        for (const auto& second_run : second_runs) {
            SCOPED_TRACE(second_run.label);
            ProcessResult second = run_process(dump_command(second_run.arguments, "", preload), dir.path());
            EXPECT_EQ(second.status, second_run.message.empty() ? 0 : 1) << second.err;
            if (second_run.message.empty()) {
                EXPECT_EQ(second.err, "");
                EXPECT_EQ(read_file(dir / second_run.written), expected);
                fs::remove(dir / second_run.written);
            } else {
                EXPECT_EQ(first_line(second.err), message_line(second_run.message));
            }
            EXPECT_EQ(names_in(dir.path()), while_running) << "a file of a second run is left, or the first's is gone";
        }

        ASSERT_EQ(::kill(program, SIGKILL), 0);
        EXPECT_EQ(finish_process(std::move(first)).status, 128 + SIGKILL);
        // It ends by itself, at its next write into the pipe that has no reader.
        EXPECT_TRUE(wait_until([&] { return !still_runs(child); })) << "the decompressor outlived the killed run";
        EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "earlier\r\n");
        EXPECT_EQ(names_in(dir.path()), while_running) << "the killed run left something else";

        // A file of the same kind that something holds is no leftover, and
        // the same kind beside another output is not this output's.
        write_file(dir / ".wiki_filtered.txt.1.0", "held\n");
        write_file(dir / ".other.txt.1.0", "another output's\n");
        const int held = ::open((dir / ".wiki_filtered.txt.1.0").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        ProcessResult next = run_process(dump_command({"-q", "export.xml"}, "", preload), dir.path());
        ::close(held);
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), expected);
        std::set<std::string> after = before;
        after.insert(".wiki_filtered.txt.1.0");
        after.insert(".other.txt.1.0");
        EXPECT_EQ(names_in(dir.path()), after) << "a leftover stays, or a held file is gone";
        EXPECT_EQ(read_file(dir / ".wiki_filtered.txt.1.0"), "held\n");
    }
}

TEST(DumpEndToEnd, ShowsProgressOnATerminalAndNowhereElse) {
    const std::string script = on_path("script");
    if (script.empty()) {
        GTEST_SKIP() << "no script(1) to give the program a terminal (Debian package bsdutils)";
    }
    // A decompressor that holds back the end of the export until the
    // terminal shows a progress line (the typescript that script(1) keeps,
    // flushed as it comes); in a run without a terminal it gives the line
    // 1.5 s to appear, and none must.
    ScratchDir dir;
    const std::string typescript = (dir / "typescript").string();
    ScratchDir bin;
    write_file(bin / "lbzip2", "#!/bin/sh\nhead -c 5000 '" + std::string(WIKI_FILTER_DUMP_EXAMPLES) +
                                   "/export.xml'\ni=0\nwhile ! grep -q 'pages written' '" + typescript +
                                   "' 2> /dev/null && [ $i -lt \"$PROGRESS_WAITS\" ]; do sleep 0.05; i=$((i + 1)); "
                                   "done\ntail -c +5001 '" +
                                   WIKI_FILTER_DUMP_EXAMPLES + "/export.xml'\n");
    fs::permissions(bin / "lbzip2", fs::perms::owner_all);
    const std::string path = bin.path().string() + ":" + std::getenv("PATH");
    write_file(dir / "dump.bz2", "BZh91AY&SY");
    const auto command_waiting = [&](int waits, const std::string& options) {
        std::string command;
        for (const std::string& word : dump_command({"dump.bz2"}, path, {"PROGRESS_WAITS=" + std::to_string(waits)})) {
            command += "'" + word + "' ";
        }
        return command + options;
    };
    ProcessResult terminal =
        run_process({script, "-qefc", command_waiting(1200, "2> /dev/tty > /dev/null"), typescript}, dir.path());
    EXPECT_EQ(terminal.status, 0) << terminal.err;
    EXPECT_NE(terminal.out.find("% of 10 B read, "), std::string::npos) << escaped(terminal.out);
    EXPECT_NE(terminal.out.find(" pages written, 0:00:"), std::string::npos) << escaped(terminal.out);
    EXPECT_NE(terminal.out.find("\r\x1b[Kwiki_filter_dump: 11 pages read"), std::string::npos)
        << "the line is cleared before the summary: " << escaped(terminal.out);
    fs::remove(typescript);
    // A dump from a pipe has no size and no offset: the bytes taken so far.
    std::string from_pipe = "cat dump.bz2 | ";
    for (const std::string& word : dump_command({"-"}, path, {"PROGRESS_WAITS=1200"})) {
        from_pipe += "'" + word + "' ";
    }
    ProcessResult piped = run_process({script, "-qefc", from_pipe + "2> /dev/tty > /dev/null", typescript}, dir.path());
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find(" kB read, "), std::string::npos) << escaped(piped.out);
    EXPECT_EQ(piped.out.find("-1 B"), std::string::npos) << escaped(piped.out);
    fs::remove(typescript);
    ProcessResult pipe = run_process(dump_command({"dump.bz2"}, path, {"PROGRESS_WAITS=30"}), dir.path());
    EXPECT_EQ(pipe.status, 0);
    EXPECT_EQ(pipe.err.find('\r'), std::string::npos) << escaped(pipe.err);
    EXPECT_EQ(first_line(pipe.err), pipe.err);
    ProcessResult quiet =
        run_process({script, "-qefc", command_waiting(30, "-q 2> /dev/tty > /dev/null"), typescript}, dir.path());
    EXPECT_EQ(quiet.out, "") << escaped(quiet.out);
}

}  // namespace
}  // namespace wiki_filter
