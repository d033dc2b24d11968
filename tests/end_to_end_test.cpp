// End-to-end tests: the built wiki_filter run in a scratch directory, its
// files compared byte for byte, its status and messages checked.
//
// WIKI_FILTER_RUNNER, when set, is put in front of the program (for example
// "wine" to run a Windows build); WIKI_FILTER_EXE overrides the program path.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "reference/reference_filter.hpp"
#include "scratch_files.hpp"

namespace fs = std::filesystem;

namespace {

const std::string HEAD_251(251, 'h');

std::vector<std::string> program_command() {
    std::vector<std::string> command;
    if (const char* runner = std::getenv("WIKI_FILTER_RUNNER"); runner != nullptr && *runner != '\0') {
        std::istringstream words(runner);
        for (std::string word; words >> word;) {
            command.push_back(word);
        }
    }
    const char* exe = std::getenv("WIKI_FILTER_EXE");
    command.emplace_back(exe != nullptr && *exe != '\0' ? exe : WIKI_FILTER_PATH);
    return command;
}

// True when the program runs natively, so that error texts are this system's.
bool native_run() {
    const char* runner = std::getenv("WIKI_FILTER_RUNNER");
    return runner == nullptr || *runner == '\0';
}

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Starts wiki_filter in `directory` with its output streams sent to files in
// `capture`; returns the child's process id.
pid_t start_filter(const fs::path& directory, const fs::path& capture, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = program_command();
    command.insert(command.end(), arguments.begin(), arguments.end());
    pid_t child = fork();
    if (child == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open((capture / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((capture / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(directory.c_str()) != 0) {
            _exit(126);
        }
        std::vector<char*> argv;
        for (std::string& word : command) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

RunResult finish_filter(pid_t child, const fs::path& capture) {
    int status = 0;
    waitpid(child, &status, 0);
    RunResult run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_file(capture / "stdout");
    run.err = read_file(capture / "stderr");
    if (!native_run()) {
        // A Windows console program ends its messages in CR LF.
        for (std::size_t at; (at = run.err.find("\r\n")) != std::string::npos;) {
            run.err.erase(at, 1);
        }
    }
    return run;
}

RunResult run_filter_in(const fs::path& directory, const std::vector<std::string>& arguments = {}) {
    ScratchDir capture;
    return finish_filter(start_filter(directory, capture.path(), arguments), capture.path());
}

std::string reference_output(std::string_view input) {
    return reference::filter_bytes(input).first;
}

TEST(EndToEnd, FiltersTheExample) {
    ScratchDir dir;
    std::string input = read_file(WIKI_FILTER_EXAMPLE);
    ASSERT_FALSE(input.empty());
    write_file(dir / "wiki.txt", input);
    write_file(dir / "wiki_filtered.txt", std::string(100000, 'o'));  // an old, longer output
    RunResult run = run_filter_in(dir.path(), {"--ignored", "arguments"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    std::string output = read_file(dir / "wiki_filtered.txt");
    EXPECT_EQ(output, reference_output(input));
    EXPECT_EQ(output, read_file(fs::path(WIKI_FILTER_EXAMPLE).parent_path() / "expected_wiki_filtered.txt"));
}

TEST(EndToEnd, FiltersRealArticlesLikeTheReference) {
    if (!fs::exists(WIKI_FILTER_CORPUS)) {
        GTEST_SKIP() << "no corpus at " << WIKI_FILTER_CORPUS;
    }
    std::string articles = read_file(WIKI_FILTER_CORPUS);
    // The articles as they are, with LF line ends, and with a too-long title
    // in front of every other record.
    std::string lf_only;
    for (char byte : articles) {
        if (byte != '\r') {
            lf_only += byte;
        }
    }
    std::string with_long_titles;
    std::size_t position = 0;
    for (int record = 0; position < articles.size(); ++record) {
        std::size_t end = position;
        for (int line = 0; line < 3 && end != std::string::npos; ++line) {
            end = articles.find('\n', end);
            end = end == std::string::npos ? end : end + 1;
        }
        std::string chunk = articles.substr(position, end - position);
        with_long_titles += record % 2 == 0 ? HEAD_251 + chunk : chunk;
        position = end == std::string::npos ? articles.size() : end;
    }
    for (const std::string* input : {&articles, &lf_only, &with_long_titles}) {
        ScratchDir dir;
        write_file(dir / "wiki.txt", *input);
        RunResult run = run_filter_in(dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        std::string output = read_file(dir / "wiki_filtered.txt");
        std::string want = reference_output(*input);
        EXPECT_TRUE(output == want) << "output differs from the reference (" << output.size() << " vs " << want.size()
                                    << " bytes)";
    }
}

TEST(EndToEnd, StopsAtALineTooLong) {
    ScratchDir dir;
    write_file(dir / "wiki.txt", "a\r\nb\r\nc\r\nd\r\n" + std::string(1'024'000, 'x') + "\r\nf\r\n");
    RunResult run = run_filter_in(dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "wiki_filter: line 5 of \"wiki.txt\" is longer than 1023999 bytes; stopped there\n");
    EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "a\r\nb\r\nc\r\nd\r\n");
}

TEST(EndToEnd, ReadsAnInputLargerThan4GiB) {
#if defined(_WIN32)
    GTEST_SKIP() << "a Linux case: a sparse file costs no disk there";
#endif
    // A sparse file: a few short records, then a hole of zero bytes that
    // costs no disk. The run must get past opening a file whose size does not
    // fit in 32 bits, and stop at the first line of the hole, which holds no
    // line feed in its first 1,023,999 bytes.
    ScratchDir dir;
    write_file(dir / "wiki.txt", "Cat\r\n[[cat.jpg|thumb|A cat]]\r\n\r\nDog\r\nthumb.\r\n\r\n");
    const std::uintmax_t size = (std::uintmax_t{1} << 32) + 4096;
    fs::resize_file(dir / "wiki.txt", size);
    ASSERT_EQ(fs::file_size(dir / "wiki.txt"), size);
    RunResult run = run_filter_in(dir.path());
    EXPECT_EQ(run.err, "wiki_filter: line 7 of \"wiki.txt\" is longer than 1023999 bytes; stopped there\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "Cat\r\n[[cat.jpg|()|A cat]]\r\n\r\nDog\r\n.\r\n\r\n");
}

// A failure: what to set up, the message's start, and this system's reason.
struct FailureCase {
    const char* label;
    void (*set_up)(const ScratchDir& dir);
    std::string message;  // without the reason
    int reason;           // errno of the reason, or 0 for none
    bool native_only;     // relies on a Linux file such as /dev/full
};

TEST(EndToEnd, ReportsEachFailureInOneLine) {
    const FailureCase cases[] = {
        {"missing input", [](const ScratchDir&) {}, "cannot open \"wiki.txt\": ", ENOENT, false},
        {"input is a directory", [](const ScratchDir& dir) { fs::create_directory(dir / "wiki.txt"); },
         "cannot open \"wiki.txt\": ", EISDIR, false},
        {"output is a directory",
         [](const ScratchDir& dir) {
             write_file(dir / "wiki.txt", "a\n");
             fs::create_directory(dir / "wiki_filtered.txt");
         },
         "cannot create \"wiki_filtered.txt\": ", EISDIR, false},
        {"output is a symbolic link to the input",
         [](const ScratchDir& dir) {
             write_file(dir / "wiki.txt", "a\nthumb\nc\n");
             fs::create_symlink("wiki.txt", dir / "wiki_filtered.txt");
         },
         "\"wiki_filtered.txt\" is the input file; refusing to overwrite it", 0, false},
        {"output is a hard link to the input",
         [](const ScratchDir& dir) {
             write_file(dir / "wiki.txt", "a\nthumb\nc\n");
             fs::create_hard_link(dir / "wiki.txt", dir / "wiki_filtered.txt");
         },
         "\"wiki_filtered.txt\" is the input file; refusing to overwrite it", 0, false},
        {"disk full",
         [](const ScratchDir& dir) {
             write_file(dir / "wiki.txt", "a\nb\nc\n");
             fs::create_symlink("/dev/full", dir / "wiki_filtered.txt");
         },
         "cannot write \"wiki_filtered.txt\": ", ENOSPC, true},
        {"read error", [](const ScratchDir& dir) { fs::create_symlink("/proc/self/mem", dir / "wiki.txt"); },
         "cannot read \"wiki.txt\": ", EIO, true},
    };
    for (const FailureCase& c : cases) {
        if (c.native_only && !native_run()) {
            continue;
        }
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        c.set_up(dir);
        bool plain_input = fs::symlink_status(dir / "wiki.txt").type() == fs::file_type::regular;
        std::string input_before = plain_input ? read_file(dir / "wiki.txt") : "";
        RunResult run = run_filter_in(dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        std::string want = "wiki_filter: " + c.message;
        EXPECT_EQ(run.err.substr(0, want.size()), want) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.err.back(), '\n');
        if (c.reason != 0 && native_run()) {
            EXPECT_EQ(run.err, want + std::strerror(c.reason) + "\n");
        }
        if (plain_input) {
            EXPECT_EQ(read_file(dir / "wiki.txt"), input_before) << "the input was changed";
        }
    }
}

TEST(EndToEnd, LeavesTheOutputAloneWhenTheInputCannotBeOpened) {
    ScratchDir dir;
    RunResult run = run_filter_in(dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(dir / "wiki_filtered.txt")) << "no output may be created";

    write_file(dir / "wiki_filtered.txt", "earlier results\r\n");
    run = run_filter_in(dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "earlier results\r\n");
}

TEST(EndToEnd, RefusesAnUnreadableInput) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    ScratchDir dir;
    write_file(dir / "wiki.txt", "a\n");
    fs::permissions(dir / "wiki.txt", fs::perms::none);
    RunResult run = run_filter_in(dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("wiki_filter: cannot open \"wiki.txt\": ", 0), 0u) << run.err;
    EXPECT_FALSE(fs::exists(dir / "wiki_filtered.txt"));
}

TEST(EndToEnd, ReportsAReaderOfTheOutputThatGoesAway) {
    if (!native_run()) {
        GTEST_SKIP() << "relies on POSIX pipe semantics";
    }
    // The output is a named pipe whose reader leaves at once: writes then
    // fail, and that must be reported rather than end the run silently.
    ScratchDir dir;
    ScratchDir capture;
    std::string input;
    for (int i = 0; i < 20000; ++i) {
        input += "Title\r\ntext thumb text\r\n\r\n";
    }
    write_file(dir / "wiki.txt", input);
    ASSERT_EQ(mkfifo((dir / "wiki_filtered.txt").c_str(), 0644), 0);
    pid_t child = start_filter(dir.path(), capture.path(), {});
    int reader = open((dir / "wiki_filtered.txt").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    close(reader);
    RunResult run = finish_filter(child, capture.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, std::string("wiki_filter: cannot write \"wiki_filtered.txt\": ") + std::strerror(EPIPE) + "\n");
}

// Waits until `path` holds exactly `want`, for at most a few seconds.
bool wait_for_contents(const fs::path& path, const std::string& want) {
    for (int i = 0; i < 1000; ++i) {
        if (read_file(path) == want) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(EndToEnd, WritesEachLineAsSoonAsItIsRead) {
    // The input is a named pipe whose writer waits for each line to appear in
    // the output before it sends the next.
    ScratchDir dir;
    ScratchDir capture;
    ASSERT_EQ(mkfifo((dir / "wiki.txt").c_str(), 0644), 0);
    pid_t child = start_filter(dir.path(), capture.path(), {});
    int pipe = open((dir / "wiki.txt").c_str(), O_WRONLY);
    ASSERT_GE(pipe, 0);
    const std::string lines[] = {"Cat\r\n", "[[cat.jpg|thumb|A cat]]\r\n", "\r\n", "Dog\r\n"};
    const std::string outputs[] = {"Cat\r\n", "[[cat.jpg|()|A cat]]\r\n", "\r\n", "Dog\r\n"};
    std::string want;
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        ASSERT_EQ(write(pipe, lines[i].data(), lines[i].size()), static_cast<ssize_t>(lines[i].size()));
        want += outputs[i];
        EXPECT_TRUE(wait_for_contents(dir / "wiki_filtered.txt", want)) << "line " << i + 1 << " did not appear";
    }
    close(pipe);
    RunResult run = finish_filter(child, capture.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), want);
}

}  // namespace
