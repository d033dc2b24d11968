// End-to-end tests: the built wiki_filter run in a scratch directory, its
// files compared byte for byte, its status and messages checked. The same
// tests run on Linux and, cross-built, as a Windows program under wine that
// starts wiki_filter.exe with CreateProcessW (process_runner.hpp). A case that
// rests on one system's features skips on the other and says why.
//
// WIKI_FILTER_EXE overrides the program's path; WIKI_FILTER_RUNNER, when set,
// is a command prefix put in front of it on POSIX systems (for example
// "qemu-aarch64 -L /usr/aarch64-linux-gnu" for a cross-built program).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process_runner.hpp"
#include "reference_filter.hpp"
#include "scratch_files.hpp"
#include "text_streams/platform.hpp"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif
#if defined(WIKI_FILTER_SYSCALL_FAULTS)
#include <elf.h>

#include <bit>
#include <cstring>
#include <optional>
#endif

namespace fs = std::filesystem;

namespace wiki_filter {
namespace {

const std::string HEAD_251(251, 'h');

// The system's error codes of the failures below, and the line end of the
// program's messages.
#if defined(_WIN32)
constexpr SystemError NO_SUCH_FILE = ERROR_FILE_NOT_FOUND;
constexpr SystemError IS_A_DIRECTORY = ERROR_ACCESS_DENIED;  // what Windows says of a directory
const std::string MESSAGE_END = "\r\n";
#else
constexpr SystemError NO_SUCH_FILE = ENOENT;
constexpr SystemError IS_A_DIRECTORY = EISDIR;
const std::string MESSAGE_END = "\n";
#endif

// The program's one line on standard error for `what`.
std::string message_line(const std::string& what) {
    return "wiki_filter: " + what + MESSAGE_END;
}

// The program under test: WIKI_FILTER_RUNNER's words, then the program.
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

#if defined(WIKI_FILTER_SYSCALL_FAULTS)
// Whether the faults of WIKI_FILTER_FORCED_FAULTS hold for every run of the
// program: ctest runs the end-to-end tests again so, with the fallback of
// file systems without unnamed files (tmpfile_error=EOPNOTSUPP), which the
// fault library reads.
bool fallback_forced() {
    const char* forced = std::getenv("WIKI_FILTER_FORCED_FAULTS");
    return forced != nullptr && *forced != '\0';
}

// The variable that preloads the fault library into the program; under an
// emulator (qemu-user) the library goes to the emulated program, not to the
// emulator.
std::string preload_variable() {
    const bool emulated = program_command().size() > 1;
    return (emulated ? "QEMU_SET_ENV=LD_PRELOAD=" : "LD_PRELOAD=") + std::string(WIKI_FILTER_SYSCALL_FAULTS);
}
#endif

// Starts wiki_filter in `directory`, with `prefix` in front of the whole
// command (for example to run it as another user), and the fault library
// preloaded where faults are forced on every run.
StartedProcess start_filter(const fs::path& directory, const std::vector<std::string>& arguments = {},
                            const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> command;
#if defined(WIKI_FILTER_SYSCALL_FAULTS)
    if (fallback_forced()) {
        // A program built with AddressSanitizer wants its runtime to come
        // first; the library only passes calls on, so it may come second.
        command = {"env", preload_variable(), "ASAN_OPTIONS=verify_asan_link_order=0"};
    }
#endif
    command.insert(command.end(), prefix.begin(), prefix.end());
    for (const std::string& word : program_command()) {
        command.push_back(word);
    }
    command.insert(command.end(), arguments.begin(), arguments.end());
    return start_process(command, directory);
}

ProcessResult run_filter_in(const fs::path& directory, const std::vector<std::string>& arguments = {},
                            const std::vector<std::string>& prefix = {}) {
    return finish_process(start_filter(directory, arguments, prefix));
}

std::string reference_output(std::string_view input) {
    return reference::filter_bytes(input).first;
}

// Waits until `path` holds exactly `want`, for at most PROCESS_TIME_LIMIT.
bool wait_for_contents(const fs::path& path, const std::string& want) {
    return wait_until([&] { return read_file(path) == want; });
}

TEST(EndToEnd, FiltersTheExample) {
    ScratchDir dir;
    std::string input = read_file(WIKI_FILTER_EXAMPLE);
    ASSERT_FALSE(input.empty());
    write_file(dir / "wiki.txt", input);
    write_file(dir / "wiki_filtered.txt", std::string(100000, 'o'));  // an old, longer output
    ProcessResult run = run_filter_in(dir.path(), {"--ignored", "arguments"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    std::string output = read_file(dir / "wiki_filtered.txt");
    EXPECT_EQ(output, reference_output(input));
    EXPECT_EQ(output, read_file(fs::path(WIKI_FILTER_EXAMPLE).parent_path() / "expected_wiki_filtered.txt"));
}

TEST(EndToEnd, FiltersRealArticlesLikeTheReference) {
    if (std::string_view(WIKI_FILTER_CORPUS).empty()) {
        GTEST_SKIP() << "no real articles given; give a file of them with make test CORPUS=path "
                        "(or cmake -DWIKI_FILTER_CORPUS=path)";
    }
    if (!fs::exists(WIKI_FILTER_CORPUS)) {
        GTEST_SKIP() << "no real articles at " << WIKI_FILTER_CORPUS
                     << "; give a file of them with make test CORPUS=path (or cmake -DWIKI_FILTER_CORPUS=path)";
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
        ProcessResult run = run_filter_in(dir.path());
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
    ProcessResult run = run_filter_in(dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message_line("line 5 of \"wiki.txt\" is longer than 1023999 bytes; stopped there"));
    EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "a\r\nb\r\nc\r\nd\r\n");
}

TEST(EndToEnd, ReadsAnInputLargerThan4GiB) {
#if defined(_WIN32)
    GTEST_SKIP() << "Linux only: a sparse file costs no disk there";
#else
    // A sparse file: a few short records, then a hole of zero bytes that
    // costs no disk. The run must get past opening a file whose size does not
    // fit in 32 bits, and stop at the first line of the hole, which holds no
    // line feed in its first 1,023,999 bytes.
    ScratchDir dir;
    write_file(dir / "wiki.txt", "Cat\r\n[[cat.jpg|thumb|A cat]]\r\n\r\nDog\r\nthumb.\r\n\r\n");
    const std::uintmax_t size = (std::uintmax_t{1} << 32) + 4096;
    fs::resize_file(dir / "wiki.txt", size);
    ASSERT_EQ(fs::file_size(dir / "wiki.txt"), size);
    ProcessResult run = run_filter_in(dir.path());
    EXPECT_EQ(run.err, message_line("line 7 of \"wiki.txt\" is longer than 1023999 bytes; stopped there"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "Cat\r\n[[cat.jpg|()|A cat]]\r\n\r\nDog\r\n.\r\n\r\n");
#endif
}

// A failure: how to set it up (returning why it cannot be set up here, or
// nothing), and the whole message the program must give.
struct FailureCase {
    const char* label;
    std::string (*set_up)(const ScratchDir& dir);
    std::string message;
};

// Runs each case in a directory of its own: status 1, nothing on standard
// output, exactly the message on standard error, and the input unchanged.
void check_failures(const std::vector<FailureCase>& cases) {
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        if (std::string why_not = c.set_up(dir); !why_not.empty()) {
            std::cout << "[   NOTE   ] case \"" << c.label << "\" left out here: " << why_not << "\n";
            continue;
        }
        bool plain_input = fs::symlink_status(dir / "wiki.txt").type() == fs::file_type::regular;
        std::string input_before = plain_input ? read_file(dir / "wiki.txt") : "";
        ProcessResult run = run_filter_in(dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, message_line(c.message)) << escaped(run.err);
        if (plain_input) {
            EXPECT_EQ(read_file(dir / "wiki.txt"), input_before) << "the input was changed";
        }
    }
}

TEST(EndToEnd, ReportsEachFailureInOneLine) {
    check_failures({
        {"missing input", [](const ScratchDir&) { return std::string(); },
         "cannot open \"wiki.txt\": " + system_error_text(NO_SUCH_FILE)},
        {"input is a directory",
         [](const ScratchDir& dir) {
             fs::create_directory(dir / "wiki.txt");
             return std::string();
         },
         "cannot open \"wiki.txt\": " + system_error_text(IS_A_DIRECTORY)},
        {"output is a directory",
         [](const ScratchDir& dir) {
             write_file(dir / "wiki.txt", "a\n");
             fs::create_directory(dir / "wiki_filtered.txt");
             return std::string();
         },
         "cannot create \"wiki_filtered.txt\": " + system_error_text(IS_A_DIRECTORY)},
        {"output is a symbolic link to the input",
         [](const ScratchDir& dir) {
             write_file(dir / "wiki.txt", "a\nthumb\nc\n");
             return make_symbolic_link("wiki.txt", dir / "wiki_filtered.txt");
         },
         "\"wiki_filtered.txt\" is the input file; refusing to overwrite it"},
        {"output is a hard link to the input",
         [](const ScratchDir& dir) {
             write_file(dir / "wiki.txt", "a\nthumb\nc\n");
             fs::create_hard_link(dir / "wiki.txt", dir / "wiki_filtered.txt");
             return std::string();
         },
         "\"wiki_filtered.txt\" is the input file; refusing to overwrite it"},
    });
}

TEST(EndToEnd, ReportsFailuresOfLinuxDevices) {
#if defined(_WIN32)
    GTEST_SKIP() << "Linux only: a full disk is /dev/full and a failing read /proc/self/mem";
#else
    check_failures({
        {"disk full",
         [](const ScratchDir& dir) {
             write_file(dir / "wiki.txt", "a\nb\nc\n");
             fs::create_symlink("/dev/full", dir / "wiki_filtered.txt");
             return std::string();
         },
         "cannot write \"wiki_filtered.txt\": " + system_error_text(ENOSPC)},
        {"read error",
         [](const ScratchDir& dir) {
             fs::create_symlink("/proc/self/mem", dir / "wiki.txt");
             return std::string();
         },
         "cannot read \"wiki.txt\": " + system_error_text(EIO)},
    });
#endif
}

TEST(EndToEnd, LeavesTheOutputAloneWhenTheInputCannotBeOpenedOrRead) {
    ScratchDir dir;
    ProcessResult run = run_filter_in(dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(dir / "wiki_filtered.txt")) << "no output may be created";

#if !defined(_WIN32)
    // An input that opens but fails its first read: no output is named for
    // the run, and one that was there is emptied only once the input has
    // given something.
    fs::create_symlink("/proc/self/mem", dir / "wiki.txt");
    run = run_filter_in(dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message_line("cannot read \"wiki.txt\": " + system_error_text(EIO)));
    EXPECT_FALSE(fs::exists(dir / "wiki_filtered.txt")) << "the output made for the run is left behind";
    fs::remove(dir / "wiki.txt");
#endif

    write_file(dir / "wiki_filtered.txt", "earlier results\r\n");
    run = run_filter_in(dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "earlier results\r\n");

#if !defined(_WIN32)
    fs::create_symlink("/proc/self/mem", dir / "wiki.txt");
    run = run_filter_in(dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message_line("cannot read \"wiki.txt\": " + system_error_text(EIO)));
    EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "earlier results\r\n");
#endif
}

TEST(EndToEnd, RefusesAnUnreadableInput) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: wine does not enforce the access rights of Windows files";
#else
    // Root reads every file, so as root the program runs as the unprivileged
    // user nobody, if it can be started that way at all.
    std::vector<std::string> as_nobody;
    if (::geteuid() == 0) {
        as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        ScratchDir probe;
        ProcessResult run = run_filter_in(probe.path(), {}, as_nobody);
        if (run.err != message_line("cannot open \"wiki.txt\": " + system_error_text(ENOENT))) {
            GTEST_SKIP() << "running as root, and the program cannot be run as user nobody with setpriv: " << run.err;
        }
    }
    ScratchDir dir;
    write_file(dir / "wiki.txt", "a\n");
    fs::permissions(dir / "wiki.txt", fs::perms::none);
    ProcessResult run = run_filter_in(dir.path(), {}, as_nobody);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message_line("cannot open \"wiki.txt\": " + system_error_text(EACCES)));
    EXPECT_FALSE(fs::exists(dir / "wiki_filtered.txt"));
#endif
}

TEST(EndToEnd, ReportsAReaderOfTheOutputThatGoesAway) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: a write to a pipe without a reader (EPIPE, SIGPIPE)";
#else
    // The output is a named pipe whose reader leaves at once: writes then
    // fail, and that must be reported rather than end the run silently.
    ScratchDir dir;
    std::string input;
    for (int i = 0; i < 20000; ++i) {
        input += "Title\r\ntext thumb text\r\n\r\n";
    }
    write_file(dir / "wiki.txt", input);
    ASSERT_EQ(::mkfifo((dir / "wiki_filtered.txt").c_str(), 0644), 0);
    StartedProcess filter = start_filter(dir.path());
    int reader = ::open((dir / "wiki_filtered.txt").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ::close(reader);
    ProcessResult run = finish_process(std::move(filter));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message_line("cannot write \"wiki_filtered.txt\": " + system_error_text(EPIPE)));
#endif
}

TEST(EndToEnd, ReportsAWritePastTheFileSizeLimit) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: a file size limit (ulimit -f), which Windows does not have";
#else
    // prlimit (util-linux) sets the limit in the child, which then starts the
    // program (and an emulator in front of it). A write past it raises
    // SIGXFSZ, which must not end the run silently.
    if (::access("/usr/bin/prlimit", X_OK) != 0) {
        GTEST_SKIP() << "prlimit (Debian package util-linux) not found";
    }
    ScratchDir dir;
    const std::string input = "title\n" + std::string(5000, 'x') + "\n\nnext\n";
    write_file(dir / "wiki.txt", input);
    ProcessResult run = run_filter_in(dir.path(), {}, {"/usr/bin/prlimit", "--fsize=1024", "--"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message_line("cannot write \"wiki_filtered.txt\": " + system_error_text(EFBIG)));
    EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), reference_output(input).substr(0, 1024))
        << "what was written before the limit must stay";
#endif
}

TEST(EndToEnd, ReportsAnyOtherHolderOfTheOutputsLockAsInUse) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: an advisory lock (flock) on the output";
#else
    // As flock(1) would hold it: the run cannot tell that holder from another run.
    ScratchDir dir;
    write_file(dir / "wiki.txt", "a\n");
    write_file(dir / "wiki_filtered.txt", "earlier results\r\n");
    int held = ::open((dir / "wiki_filtered.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    ProcessResult run = run_filter_in(dir.path());
    ::close(held);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message_line("cannot create \"wiki_filtered.txt\": in use by another run"));
    EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "earlier results\r\n");
#endif
}

TEST(EndToEnd, WritesEachLineAsSoonAsItIsRead) {
    if (std::string why_not = why_no_named_pipes(); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    // The input is a named pipe whose writer waits for each line to appear in
    // the output before it sends the next.
    ScratchDir dir;
    PipeFeed input(dir / "wiki.txt");
    ASSERT_TRUE(input.ok()) << input.failure();
    StartedProcess filter = start_filter(dir.path());
    const std::string lines[] = {"Cat\r\n", "[[cat.jpg|thumb|A cat]]\r\n", "\r\n", "Dog\r\n"};
    const std::string outputs[] = {"Cat\r\n", "[[cat.jpg|()|A cat]]\r\n", "\r\n", "Dog\r\n"};
    std::string want;
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        ASSERT_TRUE(input.write(lines[i]));
        want += outputs[i];
        EXPECT_TRUE(wait_for_contents(dir / "wiki_filtered.txt", want)) << "line " << i + 1 << " did not appear";
    }
    input.close();
    ProcessResult run = finish_process(std::move(filter));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), want);
}

TEST(EndToEnd, ASecondRunInTheSameDirectoryLeavesTheFirstRunsOutputWhole) {
    if (std::string why_not = why_no_named_pipes(); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    // The first run reads a named pipe and so stays busy until the pipe is
    // closed; a second run started meanwhile must neither empty the output
    // nor write into it.
    ScratchDir dir;
    PipeFeed input(dir / "wiki.txt");
    ASSERT_TRUE(input.ok()) << input.failure();
    ASSERT_TRUE(input.write("Cat\r\n[[cat.jpg|thumb|A cat]]\r\n\r\n"));
    StartedProcess first = start_filter(dir.path());
    const std::string first_record = "Cat\r\n[[cat.jpg|()|A cat]]\r\n\r\n";
    ASSERT_TRUE(wait_for_contents(dir / "wiki_filtered.txt", first_record)) << "the first run wrote nothing";

    // A second run that got the output would wait for input until killed.
    ProcessResult second = finish_process(start_filter(dir.path()));
    EXPECT_EQ(second.status, 1);
#if defined(_WIN32)
    EXPECT_EQ(second.err,
              message_line("cannot create \"wiki_filtered.txt\": " + system_error_text(ERROR_SHARING_VIOLATION)));
#else
    EXPECT_EQ(second.err, message_line("cannot create \"wiki_filtered.txt\": in use by another run"));
#endif
    EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), first_record) << "the second run touched the output";

    ASSERT_TRUE(input.write("Dog\r\nthumb.\r\n"));
    input.close();
    ProcessResult run = finish_process(std::move(first));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), first_record + "Dog\r\n.\r\n");
}

#if defined(WIKI_FILTER_SYSCALL_FAULTS)
// Empty when `program` takes a preloaded library, that is, when it is an ELF
// program of this machine's byte order with a dynamic loader (a PT_INTERP
// header); otherwise why not.
std::string why_no_preloading(const std::string& program) {
    const std::string bytes = read_file(program);
    if (bytes.size() < EI_NIDENT || bytes.compare(0, SELFMAG, ELFMAG) != 0) {
        return program + " is not an ELF program";
    }
    const bool little_endian = std::endian::native == std::endian::little;
    if (bytes[EI_DATA] != (little_endian ? ELFDATA2LSB : ELFDATA2MSB)) {
        return program + " is of the other byte order";
    }
    auto has_interpreter = [&](auto header, auto program_header) {
        if (bytes.size() < sizeof header) {
            return false;
        }
        std::memcpy(&header, bytes.data(), sizeof header);
        for (std::size_t i = 0; i < header.e_phnum; ++i) {
            const std::size_t at = header.e_phoff + i * header.e_phentsize;
            if (at + sizeof program_header > bytes.size()) {
                return false;
            }
            std::memcpy(&program_header, bytes.data() + at, sizeof program_header);
            if (program_header.p_type == PT_INTERP) {
                return true;
            }
        }
        return false;
    };
    const bool dynamic = bytes[EI_CLASS] == ELFCLASS64 ? has_interpreter(Elf64_Ehdr{}, Elf64_Phdr{})
                                                       : has_interpreter(Elf32_Ehdr{}, Elf32_Phdr{});
    return dynamic ? "" : "a static program takes no preloaded library";
}

// Runs the program with syscall_faults.cpp preloaded, making its system calls
// on files misbehave as `faults` says.
ProcessResult run_filter_with_faults(const fs::path& directory, const std::string& faults) {
    std::vector<std::string> prefix = {"env", "WIKI_FILTER_FAULTS=" + faults, preload_variable()};
    // A program built with AddressSanitizer wants its runtime to come first;
    // the library only passes calls on, so it may come second. Other
    // programs take no notice.
    prefix.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return run_filter_in(directory, {}, prefix);
}

// Records with short and long lines (a text line of 6,000 bytes), markers
// for every rule and a dropped record: about 40 KB, so that short reads and
// writes cross every kind of place.
std::string input_for_faults() {
    std::string input;
    for (int i = 0; i < 20; ++i) {
        input += "Title " + std::to_string(i) + "\r\n";
        input += "[[File:a.jpg|thumb|A cat]] thumb thumb<ref> thumb] thumb(1) thumb. ";
        input += std::string(static_cast<std::size_t>(i % 4 == 0 ? 6000 : 40 * i), 'x') + "\r\n\r\n";
        if (i == 7) {
            input += HEAD_251 + "\r\ndropped thumb\r\n\r\n";
        }
    }
    return input;
}
#endif

// Empty when a run can tell the test that it is about to make its first
// read, having opened its output (start_filter_telling_its_first_read);
// otherwise why not.
std::string why_no_first_read_signal() {
#if defined(WIKI_FILTER_SYSCALL_FAULTS)
    if (program_command().size() > 1) {
        return "the fault library's hook runs programs, which it does not under an emulator";
    }
    return why_no_preloading(program_command().back());
#else
    return "the fault library's hook is Linux only";
#endif
}

// Starts wiki_filter in `directory` so that, just before its first read, it
// leaves the file `first_read` there (Linux: the fault library's hook, which
// does not disturb the run as a probe of its locks or share modes could).
StartedProcess start_filter_telling_its_first_read(const fs::path& directory) {
#if defined(WIKI_FILTER_SYSCALL_FAULTS)
    return start_filter(directory, {},
                        {"env", "WIKI_FILTER_FAULTS=hook_at=read", "WIKI_FILTER_FAULT_HOOK=: > first_read",
                         preload_variable(), "ASAN_OPTIONS=verify_asan_link_order=0"});
#else
    return start_filter(directory);
#endif
}

// A second run whose output is the first run's output by another way (a
// link from another folder), or whose folder is the first run's while the
// output is a device that takes no lock, fails at once and leaves the
// first run's output whole: each run holds its folder and its output
// exclusively (POSIX: flock, LOCK_EX; Windows: the share mode).
TEST(EndToEnd, ASecondRunThroughALinkToTheOutputFailsAtOnce) {
    if (std::string why_not = why_no_named_pipes(); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
#if defined(_WIN32)
    const std::string in_use = "cannot create \"wiki_filtered.txt\": " + system_error_text(ERROR_SHARING_VIOLATION);
#else
    const std::string in_use = "cannot create \"wiki_filtered.txt\": in use by another run";
#endif
    struct {
        const char* label;
        bool same_folder;
        // Makes the first run's output (at `first`) and the second run's (at
        // `second`); returns why it cannot here, or nothing.
        std::string (*set_up)(const fs::path& first, const fs::path& second);
    } const cases[] = {
        {"another folder, the output a hard link to the first run's", false,
         [](const fs::path& first, const fs::path& second) {
             write_file(first, "earlier results\r\n");
             fs::create_hard_link(first, second);
             return std::string();
         }},
        {"another folder, the output a symbolic link to the first run's", false,
         [](const fs::path& first, const fs::path& second) {
             write_file(first, "earlier results\r\n");
             return make_symbolic_link(first, second);
         }},
        {"the same folder, the output a device that takes no lock", true,
         [](const fs::path& first, const fs::path&) {
#if defined(_WIN32)
             (void)first;
             return std::string("POSIX only: a symbolic link to /dev/null");
#else
             fs::create_symlink("/dev/null", first);
             return std::string();
#endif
         }},
    };
    const std::string record = "Cat\r\n[[cat.jpg|thumb|A cat]]\r\n\r\n";
    const std::string first_output = "Cat\r\n[[cat.jpg|()|A cat]]\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        fs::create_directory(dir / "a");
        fs::create_directory(dir / "b");
        const fs::path second_folder = c.same_folder ? dir / "a" : dir / "b";
        if (std::string why_not = c.set_up(dir / "a" / "wiki_filtered.txt", dir / "b" / "wiki_filtered.txt");
            !why_not.empty()) {
            std::cout << "[   NOTE   ] case \"" << c.label << "\" left out here: " << why_not << "\n";
            continue;
        }
        const bool device = !fs::is_regular_file(dir / "a" / "wiki_filtered.txt");
        if (!c.same_folder) {
            write_file(dir / "b" / "wiki.txt", "Dog\r\nthumb.\r\n\r\n");
        }
        PipeFeed input(dir / "a" / "wiki.txt");
        ASSERT_TRUE(input.ok()) << input.failure();
        ASSERT_TRUE(input.write(record));
        // A device shows no writing: the first run tells when it reads.
        if (std::string why_not = why_no_first_read_signal(); device && !why_not.empty()) {
            std::cout << "[   NOTE   ] case \"" << c.label << "\" left out here: " << why_not << "\n";
            continue;
        }
        StartedProcess first = device ? start_filter_telling_its_first_read(dir / "a") : start_filter(dir / "a");
        ASSERT_TRUE(device ? wait_until([&] { return fs::exists(dir / "a" / "first_read"); })
                           : wait_for_contents(dir / "a" / "wiki_filtered.txt", first_output))
            << "the first run did not start";

        // A second run that got the output would write it, or read the
        // first run's input until killed.
        ProcessResult second = finish_process(start_filter(second_folder));
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.err, message_line(in_use));
        if (!device) {
            EXPECT_EQ(read_file(dir / "a" / "wiki_filtered.txt"), first_output) << "the second run touched it";
        }
        input.close();
        ProcessResult run = finish_process(std::move(first));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        if (!device) {
            EXPECT_EQ(read_file(dir / "a" / "wiki_filtered.txt"), first_output);
        }
    }
}

// A run killed while it waits for its first read leaves no file where there
// was none (Windows: the new file was marked at once to be deleted with the
// run's handles) and an earlier output as it was.
TEST(EndToEnd, ARunKilledBeforeItsFirstWriteLeavesNothingNew) {
    if (std::string why_not = why_no_named_pipes(); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
#if !defined(_WIN32)
    if (std::string why_not = why_no_first_read_signal(); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
#endif
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "an earlier output" : "no output before");
        ScratchDir dir;
        if (earlier) {
            write_file(dir / "wiki_filtered.txt", "earlier results\r\n");
        }
        PipeFeed input(dir / "wiki.txt");
        ASSERT_TRUE(input.ok()) << input.failure();
        // Waiting at its first read, nothing written: on Windows a new output
        // is there (marked for deletion) from the start, and nothing shows
        // that an earlier one was opened without a probe that could disturb
        // the run; on Linux the run tells when it reads.
#if defined(_WIN32)
        if (earlier) {
            std::cout << "[   NOTE   ] case \"an earlier output\" left out here: no sign that the run opened it\n";
            continue;
        }
        // The mark follows the making by a few calls. Windows shows it: the
        // file can no longer be opened, not even for its attributes alone,
        // which no share mode refuses (so the probe disturbs nothing); wine
        // does not, and gets two seconds for those calls instead.
        StartedProcess filter = start_filter(dir.path());
        const bool waiting = wait_until([&] { return fs::exists(dir / "wiki_filtered.txt"); });
        const auto marked = [&] {
            HANDLE probe = CreateFileW((dir / "wiki_filtered.txt").wstring().c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
            if (probe != INVALID_HANDLE_VALUE) {
                CloseHandle(probe);
                return false;
            }
            return GetLastError() == ERROR_ACCESS_DENIED;
        };
        for (int tries = 0; waiting && tries < 200 && !marked(); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
#else
        StartedProcess filter = start_filter_telling_its_first_read(dir.path());
        const bool waiting = wait_until([&] { return fs::exists(dir / "first_read"); });
#endif
        ASSERT_TRUE(waiting) << "the run did not open its output";
        filter.reset();  // killed, and waited for
        if (earlier) {
            EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "earlier results\r\n");
        } else {
            EXPECT_TRUE(wait_until([&] { return !fs::exists(dir / "wiki_filtered.txt"); })) << "an output is left";
        }
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().filename() != "first_read") {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        const std::vector<std::string> want =
            earlier ? std::vector<std::string>{"wiki.txt", "wiki_filtered.txt"} : std::vector<std::string>{"wiki.txt"};
        EXPECT_EQ(names, want);
    }
}

// The output moved away from its name while the run writes it: the run
// fails at its end, and the file moved away holds all it wrote. Windows
// lets nobody rename an earlier output the run holds; a new one shares its
// deletion (and so its renaming), as readers may ask for that.
TEST(EndToEnd, AnOutputMovedAwayWhileTheRunWritesItFailsTheRun) {
    if (std::string why_not = why_no_named_pipes(); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    const std::string record = "Cat\r\n[[cat.jpg|thumb|A cat]]\r\n\r\n";
    const std::string first_output = "Cat\r\n[[cat.jpg|()|A cat]]\r\n\r\n";
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "an earlier output" : "no output before");
        ScratchDir dir;
        if (earlier) {
            write_file(dir / "wiki_filtered.txt", "earlier results\r\n");
        }
        PipeFeed input(dir / "wiki.txt");
        ASSERT_TRUE(input.ok()) << input.failure();
        ASSERT_TRUE(input.write(record));
        StartedProcess filter = start_filter(dir.path());
        ASSERT_TRUE(wait_for_contents(dir / "wiki_filtered.txt", first_output)) << "the run wrote nothing";
        std::error_code refused;
        fs::rename(dir / "wiki_filtered.txt", dir / "saved.txt", refused);
        ASSERT_TRUE(input.write(record));
        input.close();
        ProcessResult run = finish_process(std::move(filter));
#if defined(_WIN32)
        if (earlier) {
            EXPECT_TRUE(refused) << "an earlier output the run holds was renamed";
        }
#endif
        if (refused) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), first_output + first_output);
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, message_line("\"wiki_filtered.txt\" was moved, removed or replaced while the run wrote "
                                        "it; the output is not at that name"));
        EXPECT_EQ(read_file(dir / "saved.txt"), first_output + first_output);
        EXPECT_FALSE(fs::exists(dir / "wiki_filtered.txt"));
    }
}

// A symbolic link at the output's name in a sticky, world-writable folder
// (as /tmp is) is followed only on the kernel's rule, fs.protected_symlinks,
// whether it is set here or not: when the user running the program or the
// folder's owner owns it. So are the links the program follows itself
// towards a missing file, which the kernel never sees as links.
TEST(EndToEnd, FollowsALinkInAStickyFolderOnlyOnTheKernelsRule) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: sticky folders and the owners of symbolic links";
#else
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to make symbolic links owned by another user";
    }
    constexpr uid_t OTHER = 65534;  // nobody
    struct {
        const char* label;
        fs::perms folder_mode;
        uid_t folder_owner;
        // Links, each made in the run's folder and owned by `owner`.
        struct Link {
            const char* name;
            const char* target;
            uid_t owner;
        };
        std::vector<Link> links;
        bool target_there;  // victim.txt, outside the folder, exists before the run
        bool followed;
    } const cases[] = {
        {"another user's link to an existing file",
         fs::perms::all | fs::perms::sticky_bit,
         0,
         {{"wiki_filtered.txt", "../victim.txt", OTHER}},
         true,
         false},
        {"another user's link to a missing file",
         fs::perms::all | fs::perms::sticky_bit,
         0,
         {{"wiki_filtered.txt", "../victim.txt", OTHER}},
         false,
         false},
        {"the user's own link to another user's link to a missing file",
         fs::perms::all | fs::perms::sticky_bit,
         0,
         {{"wiki_filtered.txt", "next", 0}, {"next", "../victim.txt", OTHER}},
         false,
         false},
        {"the user's own link",
         fs::perms::all | fs::perms::sticky_bit,
         0,
         {{"wiki_filtered.txt", "../victim.txt", 0}},
         false,
         true},
        {"a link of the folder's owner",
         fs::perms::all | fs::perms::sticky_bit,
         OTHER,
         {{"wiki_filtered.txt", "../victim.txt", OTHER}},
         false,
         true},
        {"another user's link in a folder that is not sticky",
         fs::perms::all,
         0,
         {{"wiki_filtered.txt", "../victim.txt", OTHER}},
         false,
         true},
    };
    const std::string input = "Cat\r\n[[cat.jpg|thumb|A cat]]\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        const fs::path folder = dir / "shared";
        fs::create_directory(folder);
        write_file(folder / "wiki.txt", input);
        for (const auto& made : c.links) {
            fs::create_symlink(made.target, folder / made.name);
            ASSERT_EQ(::lchown((folder / made.name).c_str(), made.owner, made.owner), 0);
        }
        ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
        fs::permissions(folder, c.folder_mode);
        if (c.target_there) {
            write_file(dir / "victim.txt", "victim's\n");
        }
        ProcessResult run = run_filter_in(folder);
        if (c.followed) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(read_file(dir / "victim.txt"), reference_output(input));
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, message_line("\"wiki_filtered.txt\" leads through another user's symbolic link in a "
                                        "sticky, world-writable folder; refusing to follow it"));
        if (c.target_there) {
            EXPECT_EQ(read_file(dir / "victim.txt"), "victim's\n");
        } else {
            EXPECT_FALSE(fs::exists(dir / "victim.txt")) << "the link's target was made";
        }
    }
#endif
}

// The program's system calls on its files made to misbehave (on Linux, by a
// preloaded library): short and interrupted calls change no byte; a write
// that fails keeps exactly the bytes the system took; a read that fails keeps
// the lines read before it; a failed close is reported; a file system
// without locks is written unprotected; and each time the status and the one
// message are as documented.
TEST(EndToEnd, KeepsItsPromisesWhenSystemCallsMisbehave) {
#if !defined(WIKI_FILTER_SYSCALL_FAULTS)
    GTEST_SKIP() << "Linux only: the faults come from a library preloaded with LD_PRELOAD";
#else
    if (std::string why_not = why_no_preloading(program_command().back()); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    const std::string input = input_for_faults();
    const std::string want = reference_output(input);
    // The lines that lie wholly within the first `size` bytes of the input.
    auto output_of_lines_within = [&](std::size_t size) {
        const std::size_t end = input.rfind('\n', size - 1);
        return end == std::string::npos ? "" : reference_output(input.substr(0, end + 1));
    };
    const std::string write_failed = "cannot write \"wiki_filtered.txt\": ";
    const std::string read_failed = "cannot read \"wiki.txt\": ";
    struct {
        const char* label;
        std::string faults;
        std::string message;                // empty: status 0 and nothing said
        std::optional<std::string> output;  // nullopt: no output file at all
    } const cases[] = {
        {"reads of one byte", "read_size=1", "", want},
        {"reads of 7 bytes", "read_size=7", "", want},
        {"writes of one byte", "write_size=1", "", want},
        {"writes of 1,000 bytes", "write_size=1000", "", want},
        {"every other call interrupted", "interrupt=1", "", want},
        {"all of these together", "read_size=3,write_size=7,interrupt=1", "", want},
        // A new output is named only once its first write succeeded.
        {"the disk full at the first write", "write_error=0:ENOSPC", write_failed + system_error_text(ENOSPC),
         std::nullopt},
        {"the disk full inside a line", "write_error=1020:ENOSPC", write_failed + system_error_text(ENOSPC),
         want.substr(0, 1020)},
        {"the disk full after short writes", "write_size=1000,write_error=5030:ENOSPC",
         write_failed + system_error_text(ENOSPC), want.substr(0, 5030)},
        {"the device fails, interrupted", "write_error=20000:EIO,interrupt=1", write_failed + system_error_text(EIO),
         want.substr(0, 20000)},
        {"the first read fails", "read_error=0:EIO", read_failed + system_error_text(EIO), std::nullopt},
        {"a later read fails", "read_error=9000:EIO", read_failed + system_error_text(EIO),
         output_of_lines_within(9000)},
        {"a later read fails, after short reads", "read_size=7,read_error=20001:EIO",
         read_failed + system_error_text(EIO), output_of_lines_within(20001)},
        {"closing the output fails", "close_error=EIO", write_failed + system_error_text(EIO), want},
        // Without locks the run goes ahead unprotected; when its first read
        // fails, it has given no file a name yet.
        {"no locks on the file system", "flock_error=ENOLCK", "", want},
        {"no locks, and the first read fails", "flock_error=EOPNOTSUPP,read_error=0:EIO",
         read_failed + system_error_text(EIO), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " (" + c.faults + ")");
        ScratchDir dir;
        write_file(dir / "wiki.txt", input);
        ProcessResult run = run_filter_with_faults(dir.path(), c.faults);
        EXPECT_EQ(run.status, c.message.empty() ? 0 : 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.message.empty() ? "" : message_line(c.message)) << escaped(run.err);
        if (c.output) {
            EXPECT_TRUE(fs::exists(dir / "wiki_filtered.txt")) << "no output";
            EXPECT_TRUE(read_file(dir / "wiki_filtered.txt") == *c.output)
                << read_file(dir / "wiki_filtered.txt").size() << " bytes written where " << c.output->size()
                << " are due";
        } else {
            EXPECT_FALSE(fs::exists(dir / "wiki_filtered.txt")) << "an output is left where there was none";
        }
    }
#endif
}

// Each output line is handed to the system in one write call, its CR LF with
// it (README): the preloaded library counts the program's write calls on
// files (count_writes), and there are exactly as many as lines written, in
// short records and in lines long enough to take many reads.
TEST(EndToEnd, WritesEachLineInOneWriteCall) {
#if !defined(WIKI_FILTER_SYSCALL_FAULTS)
    GTEST_SKIP() << "Linux only: the write calls are counted by a library preloaded with LD_PRELOAD";
#else
    if (std::string why_not = why_no_preloading(program_command().back()); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    std::string short_records;
    for (int i = 0; i < 300; ++i) {
        // Appended piece by piece: g++ 12 reports a false -Wrestrict overlap
        // for "T" + std::to_string(i).
        short_records += 'T';
        short_records += std::to_string(i);
        short_records += "\r\n[[a.jpg|thumb|A cat]] thumb. x\r\n\r\n";
    }
    const std::string long_records = "Long\r\n" + std::string(300'000, 'x') + " thumb<\r\n\r\nLongest\r\n" +
                                     std::string(reference::LINE_BUFFER_SIZE - 1, 'y') + "\r\n" +
                                     std::string(70'000, 'z') + "\nend without a line feed";
    struct {
        const char* label;
        std::string input;
    } const cases[] = {
        {"short records", short_records},
        {"long lines, the longest the program takes among them", long_records},
        {"a dropped record among short ones", "a\nb\nc\n" + HEAD_251 + "\nt\nc\n" + short_records.substr(0, 400)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        write_file(dir / "wiki.txt", c.input);
        const std::string want = reference_output(c.input);
        ProcessResult run = run_filter_with_faults(dir.path(), "count_writes=" + (dir / "write_calls").string());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(read_file(dir / "wiki_filtered.txt") == want) << "the output differs from the reference";
        const auto lines = std::count(want.begin(), want.end(), '\n');
        EXPECT_EQ(read_file(dir / "write_calls"), std::to_string(lines) + "\n")
            << "write calls for " << lines << " lines written";
    }
#endif
}

// A run that fails, before or after it writes: whatever happens at the
// output's name meanwhile, nothing that someone else put there is removed or
// changed, no file is emptied or written that is not the output, and no file
// is left that the run made (a dangling link's target, an output made
// before a lock or a status failed, one made while a second run waited, a
// file of the run's own where the file system has no unnamed files). A hook
// of the fault library acts at a chosen moment of the run: just before its
// first read, just before that read fails, just before the read that finds
// the end of the input (all lines written), its first flock() or its first
// open() of an unnamed file. Where the file system has no unnamed files
// (tmpfile_error), each case of the fallback holds the promises of the main
// path; ctest runs the whole table again with that fallback forced.
TEST(EndToEnd, AFailedRunRemovesNothingAndLeavesNothingNew) {
#if !defined(WIKI_FILTER_SYSCALL_FAULTS)
    GTEST_SKIP() << "Linux only: the faults come from a library preloaded with LD_PRELOAD";
#else
    if (std::string why_not = why_no_preloading(program_command().back()); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    const bool emulated = program_command().size() > 1;
    const std::string input = "Cat\r\n[[cat.jpg|thumb|A cat]]\r\n\r\n";
    const std::string preload = preload_variable();
    // A second run, started by the first one's hook: it fails its first read
    // once the file a.done is there, after saying in b.waits that it waits.
    const std::string second_run =
        "(env WIKI_FILTER_FAULTS=read_error=0:EIO,hook_at=read_error "
        "'WIKI_FILTER_FAULT_HOOK=: > b.waits; i=0; while [ ! -e a.done ] && [ $i -lt 600 ]; do sleep 0.05; "
        "i=$((i + 1)); done' " +
        preload + " ASAN_OPTIONS=verify_asan_link_order=0 " + program_command().back() +
        " > /dev/null 2> b.err; echo $? > b.status.new; mv b.status.new b.status) & "
        "i=0; while [ ! -e b.waits ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done";
    const std::string read_failed = "cannot read \"wiki.txt\": " + system_error_text(EIO);
    const std::string not_created = "cannot create \"wiki_filtered.txt\": ";
    const std::string moved_before =
        "\"wiki_filtered.txt\" was moved, removed or replaced before the run wrote to it; nothing was written";
    const std::string moved_after =
        "\"wiki_filtered.txt\" was moved, removed or replaced while the run wrote it; the output is not at that name";
    const std::string earlier = "earlier results\r\n";
    auto link = [](const char* target, const fs::path& at) { fs::create_symlink(target, at); };
    // An earlier output, with a second name (kept.txt) by which the test sees
    // whether the run touched it after it lost the output's name.
    auto earlier_output = [&](const fs::path& dir) {
        write_file(dir / "wiki_filtered.txt", earlier);
        fs::create_hard_link(dir / "wiki_filtered.txt", dir / "kept.txt");
    };
    auto no_set_up = [](const fs::path&) {};
    auto theirs_at_the_name = [](const fs::path& dir) { EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "theirs\n"); };
    auto no_output = [](const fs::path& dir) {
        EXPECT_FALSE(fs::exists(dir / "wiki_filtered.txt")) << "an output is left";
    };
    auto whole_output = [&](const fs::path& dir) {
        EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), reference_output(input));
    };
    const std::string put_theirs = "echo theirs > theirs.txt && mv theirs.txt wiki_filtered.txt";
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> set_up;
        std::string faults;
        std::string hook;                            // run at the moment of hook_at in `faults`
        std::string message;                         // empty: status 0 and nothing said
        std::function<void(const fs::path&)> check;  // the files afterwards
    };
    std::vector<Case> cases = {
        {"a file renamed onto the name while the first read fails", no_set_up, "read_error=0:EIO,hook_at=read_error",
         put_theirs, read_failed, theirs_at_the_name},
        {"a symbolic link swapped in while the first read fails", no_set_up, "read_error=0:EIO,hook_at=read_error",
         "mv wiki_filtered.txt kept.txt 2> /dev/null; echo mine >> kept.txt && ln -s kept.txt wiki_filtered.txt",
         read_failed,
         [](const fs::path& dir) {
             EXPECT_TRUE(fs::is_symlink(dir / "wiki_filtered.txt")) << "the user's link is gone";
             EXPECT_EQ(read_file(dir / "kept.txt"), "mine\n");
         }},
        {"a dangling symbolic link as output, and the first read fails",
         [&](const fs::path& dir) { link("target.txt", dir / "wiki_filtered.txt"); }, "read_error=0:EIO", "",
         read_failed,
         [](const fs::path& dir) {
             EXPECT_TRUE(fs::is_symlink(dir / "wiki_filtered.txt"));
             EXPECT_FALSE(fs::exists(dir / "target.txt")) << "the link's target was made";
         }},
        {"two dangling symbolic links in a row, into a folder, and the run goes well",
         [&](const fs::path& dir) {
             fs::create_directory(dir / "out");
             link("out/next.txt", dir / "wiki_filtered.txt");
             link("final.txt", dir / "out" / "next.txt");
         },
         "", "", "",
         [&](const fs::path& dir) {
             EXPECT_TRUE(fs::is_symlink(dir / "wiki_filtered.txt"));
             EXPECT_TRUE(fs::is_symlink(dir / "out" / "next.txt"));
             EXPECT_EQ(read_file(dir / "out" / "final.txt"), reference_output(input));
         }},
        // The checks of a new output before the first read: a failure there
        // is told as the output's, not as the read's that would follow.
        {"flock fails with ENOMEM on the output", no_set_up, "output_flock_error=ENOMEM,read_error=0:EIO", "",
         not_created + system_error_text(ENOMEM), no_output},
        {"fstat fails with EIO on the output", no_set_up, "output_fstat_error=EIO,read_error=0:EIO", "",
         not_created + system_error_text(EIO), no_output},
        {"fstat fails with EIO on an earlier output",
         [&](const fs::path& dir) { write_file(dir / "wiki_filtered.txt", earlier); }, "output_fstat_error=EIO", "",
         not_created + system_error_text(EIO),
         [&](const fs::path& dir) { EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), earlier); }},
        {"two runs race: the second waits on its first read, which fails once the first is refused", no_set_up,
         "hook_at=flock", second_run, "cannot create \"wiki_filtered.txt\": in use by another run",
         [&](const fs::path& dir) {
             write_file(dir / "a.done", "");
             ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "b.status"); })) << "the second run did not end";
             EXPECT_EQ(read_file(dir / "b.status"), "1\n");
             EXPECT_EQ(read_file(dir / "b.err"), message_line(read_failed));
             EXPECT_FALSE(fs::exists(dir / "wiki_filtered.txt")) << "an output is left";
         }},

        // The output replaced at its name while the first read waits: the
        // file the run opened is neither emptied nor written, and what is at
        // the name now stays as it is.
        {"an earlier output replaced by a file renamed onto its name while the first read waits", earlier_output,
         "hook_at=read", put_theirs, moved_before,
         [&](const fs::path& dir) {
             EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "theirs\n");
             EXPECT_EQ(read_file(dir / "kept.txt"), earlier) << "the file that lost the name was changed";
         }},
        {"an earlier output replaced by a symbolic link while the first read waits", earlier_output, "hook_at=read",
         "echo other > other.txt && ln -sf other.txt wiki_filtered.txt", moved_before,
         [&](const fs::path& dir) {
             EXPECT_TRUE(fs::is_symlink(dir / "wiki_filtered.txt"));
             EXPECT_EQ(read_file(dir / "other.txt"), "other\n");
             EXPECT_EQ(read_file(dir / "kept.txt"), earlier);
         }},
        {"an earlier output replaced by a hard link of the input while the first read waits", earlier_output,
         "hook_at=read", "ln -f wiki.txt wiki_filtered.txt", moved_before,
         [&](const fs::path& dir) {
             EXPECT_EQ(read_file(dir / "wiki.txt"), input) << "the input was changed";
             EXPECT_EQ(read_file(dir / "kept.txt"), earlier);
         }},
        {"an earlier output moved away while the first read waits", earlier_output, "hook_at=read",
         "mv wiki_filtered.txt saved.txt", moved_before,
         [&](const fs::path& dir) {
             EXPECT_EQ(read_file(dir / "saved.txt"), earlier) << "the output moved away was changed";
             EXPECT_FALSE(fs::exists(dir / "wiki_filtered.txt"));
         }},
        {"a new output's name taken while the first read waits", no_set_up, "hook_at=read", put_theirs,
         not_created + system_error_text(EEXIST), theirs_at_the_name},
        // ... and once the run has written all: it fails.
        {"the output moved away once written", no_set_up, "hook_at=end", "mv wiki_filtered.txt saved.txt", moved_after,
         [&](const fs::path& dir) {
             EXPECT_EQ(read_file(dir / "saved.txt"), reference_output(input));
             EXPECT_FALSE(fs::exists(dir / "wiki_filtered.txt"));
         }},
        {"an earlier output replaced by a file renamed onto its name once written", earlier_output, "hook_at=end",
         put_theirs, moved_after,
         [&](const fs::path& dir) {
             EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "theirs\n");
             EXPECT_EQ(read_file(dir / "kept.txt"), reference_output(input));
         }},

        // File systems without unnamed files: only "not supported" takes the
        // fallback, which goes well; any other error is the output's, before
        // the first read.
        {"no unnamed files (EOPNOTSUPP)", no_set_up, "tmpfile_error=EOPNOTSUPP", "", "", whole_output},
        {"no unnamed files (EISDIR: a kernel without them)", no_set_up, "tmpfile_error=EISDIR", "", "", whole_output},
        {"no unnamed files (EINVAL)", no_set_up, "tmpfile_error=EINVAL", "", "", whole_output},
        {"no /proc to name an unnamed file by", no_set_up, "no_proc=1", "", "", whole_output},
        {"an unnamed file refused (EACCES)", no_set_up, "tmpfile_error=EACCES,read_error=0:EIO", "",
         not_created + system_error_text(EACCES), no_output},
        {"an unnamed file refused (EDQUOT)", no_set_up, "tmpfile_error=EDQUOT,read_error=0:EIO", "",
         not_created + system_error_text(EDQUOT), no_output},
        {"no unnamed files, and flock fails with ENOMEM", no_set_up,
         "tmpfile_error=EOPNOTSUPP,output_flock_error=ENOMEM,read_error=0:EIO", "",
         not_created + system_error_text(ENOMEM), no_output},
        {"no unnamed files, and fstat fails with EIO", no_set_up,
         "tmpfile_error=EOPNOTSUPP,output_fstat_error=EIO,read_error=0:EIO", "", not_created + system_error_text(EIO),
         no_output},
        {"no unnamed files, and the run's own name taken by another file", no_set_up,
         "tmpfile_error=EOPNOTSUPP,hook_at=tmpfile", "echo theirs > .wiki_filtered.txt.$PPID.0", "",
         [&](const fs::path& dir) {
             whole_output(dir);
             const fs::path theirs = dir / (".wiki_filtered.txt." + read_file(dir / "pid") + ".0");
             EXPECT_EQ(read_file(theirs), "theirs\n") << "another's file at the run's own name was changed";
             fs::remove(theirs);
         }},
        {"no unnamed files, and the first write fails", no_set_up, "tmpfile_error=EOPNOTSUPP,write_error=0:ENOSPC", "",
         "cannot write \"wiki_filtered.txt\": " + system_error_text(ENOSPC), no_output},
        {"no unnamed files, and the rename fails", no_set_up, "tmpfile_error=EOPNOTSUPP,rename_error=EPERM", "",
         not_created + system_error_text(EPERM), no_output},
        {"no unnamed files, no rename that refuses to replace (ENOSYS)", no_set_up,
         "tmpfile_error=EOPNOTSUPP,rename_error=ENOSYS", "", "", whole_output},
        {"no unnamed files, no rename that refuses to replace, and the name taken while the first read waits",
         no_set_up, "tmpfile_error=EOPNOTSUPP,rename_error=EINVAL,hook_at=read", put_theirs,
         not_created + system_error_text(EEXIST), theirs_at_the_name},
    };
    if (!fallback_forced()) {
        cases.push_back({"the unnamed output cannot be linked in (ENOSPC)", no_set_up, "link_error=ENOSPC", "",
                         not_created + system_error_text(ENOSPC), no_output});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " (" + c.faults + ")");
        if (emulated && !c.hook.empty()) {
            std::cout << "[   NOTE   ] case \"" << c.label << "\" left out under an emulator: its hook runs programs\n";
            continue;
        }
        ScratchDir dir;
        write_file(dir / "wiki.txt", input);
        c.set_up(dir.path());
        // The hook also writes down the program's process id.
        const std::string hook = c.hook.empty() ? "" : "echo $PPID | tr -d '\\n' > pid; " + c.hook;
        ProcessResult run = run_filter_in(dir.path(), {},
                                          {"env", "WIKI_FILTER_FAULTS=" + c.faults, "WIKI_FILTER_FAULT_HOOK=" + hook,
                                           preload, "ASAN_OPTIONS=verify_asan_link_order=0"});
        EXPECT_EQ(run.status, c.message.empty() ? 0 : 1);
        EXPECT_EQ(run.err, c.message.empty() ? "" : message_line(c.message)) << escaped(run.err);
        c.check(dir.path());
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
            EXPECT_NE(entry.path().filename().string().rfind(".wiki_filtered.txt.", 0), 0u)
                << "a file of the run's own is left: " << entry.path().filename();
        }
    }
#endif
}

TEST(EndToEnd, ReportsAnOutputHeldByAnotherProgram) {
#if !defined(_WIN32)
    GTEST_SKIP() << "Windows only: POSIX files have no share modes";
#else
    // Another program has the output open. Whoever may write it, or does not
    // let others write it, keeps this run out; a reader that lets others
    // write (like a viewer that follows a growing file) does not.
    struct {
        const char* label;
        DWORD access;
        DWORD share;
        bool run_succeeds;
    } const cases[] = {
        {"a writer that shares reading and writing", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {"a reader that shares nothing", GENERIC_READ, 0, false},
        {"a reader that shares reading only", GENERIC_READ, FILE_SHARE_READ, false},
        {"a reader that shares everything", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
    };
    const std::string input = "Cat\r\n[[cat.jpg|thumb|A cat]]\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        write_file(dir / "wiki.txt", input);
        write_file(dir / "wiki_filtered.txt", "earlier results\r\n");
        HANDLE held = CreateFileW((dir / "wiki_filtered.txt").wstring().c_str(), c.access, c.share, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        ProcessResult run = run_filter_in(dir.path());
        CloseHandle(held);
        if (c.run_succeeds) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), reference_output(input));
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, message_line("cannot create \"wiki_filtered.txt\": " +
                                            system_error_text(ERROR_SHARING_VIOLATION)));
            EXPECT_EQ(read_file(dir / "wiki_filtered.txt"), "earlier results\r\n");
        }
    }
#endif
}

#if defined(_WIN32)
// True when `bytes` is well-formed UTF-8: no stray continuation bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
        }
        if (length == 0 || i + length > bytes.size()) {
            return false;
        }
        unsigned int code = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3f);
        }
        const unsigned int smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) {
            return false;
        }
        i += length;
    }
    return true;
}
#endif

TEST(EndToEnd, WritesMessagesInTheUsersLanguageAsUtf8) {
#if !defined(_WIN32)
    GTEST_SKIP() << "Windows only: POSIX messages come from strerror in the C locale";
#else
    // The system's words for "access denied" as wine gives them; `make
    // test-windows` runs this test again under a French and a Russian locale
    // and names the language in WIKI_FILTER_MESSAGE_LANGUAGE.
    struct {
        const char* language;
        LANGID id;
        std::string_view words;
    } const known[] = {
        {"en", LANG_ENGLISH, "Access denied"},
        {"fr", LANG_FRENCH, "Acc\xc3\xa8s refus\xc3\xa9"},
        {"ru", LANG_RUSSIAN,
         "\xd0\x94\xd0\xbe\xd1\x81\xd1\x82\xd1\x83\xd0\xbf "
         "\xd0\xb7\xd0\xb0\xd0\xbf\xd1\x80\xd0\xb5\xd1\x89\xd1\x91\xd0\xbd"},
    };
    ScratchDir dir;
    fs::create_directory(dir / "wiki.txt");
    ProcessResult run = run_filter_in(dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(valid_utf8(run.err)) << escaped(run.err);
    EXPECT_EQ(run.err, message_line("cannot open \"wiki.txt\": " + system_error_text(ERROR_ACCESS_DENIED)))
        << escaped(run.err);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << escaped(run.err);

    const char* language = std::getenv("WIKI_FILTER_MESSAGE_LANGUAGE");
    if (language != nullptr && *language != '\0') {
        const auto* row = std::find_if(std::begin(known), std::end(known),
                                       [&](const auto& k) { return std::string_view(k.language) == language; });
        ASSERT_NE(row, std::end(known)) << "no words known for " << language;
        EXPECT_EQ(PRIMARYLANGID(GetUserDefaultUILanguage()), row->id) << "the locale did not reach the program";
        EXPECT_NE(run.err.find(row->words), std::string::npos) << escaped(run.err);
    }
#endif
}

}  // namespace
}  // namespace wiki_filter
