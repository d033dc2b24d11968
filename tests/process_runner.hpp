// File: process_runner.hpp
//
// What the end-to-end tests need from the system, the same on POSIX systems
// and on Windows: start a program in a scratch directory, capture what it
// writes, wait for its exit status; feed a named pipe as its input; make a
// symbolic link. process_runner_posix.cpp (posix_spawn, waitpid) and
// process_runner_win32.cpp (CreateProcessW, anonymous pipes) implement it, and
// CMake builds the one that fits the target. Scratch directories themselves
// are portable (scratch_files.hpp).
//
// Example, in an empty directory on Linux:
//   ScratchDir dir;
//   ProcessResult run = run_process({WIKI_FILTER_PATH}, dir.path());
//   EXPECT_EQ(run.status, 1);
//   EXPECT_EQ(run.err, "wiki_filter: cannot open \"wiki.txt\": No such file or directory\n");

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wiki_filter {

// How a program ended and what it wrote.
struct ProcessResult {
    // The exit status; on POSIX 128 + N for a program killed by signal N;
    // -1 when the program could not be started or waited for (`err` says why).
    int status = -1;
    std::string out;  // standard output, byte for byte
    std::string err;  // standard error, byte for byte (a Windows CR LF stays)
};

// Each system's record of a started program.
struct ProcessState;
struct ProcessStateDeleter {
    void operator()(ProcessState* state) const;
};

// A program from start_process until finish_process. Dropped unfinished (a
// test that stopped at a failed assertion), the program is killed and waited
// for, so that nothing outlives the test that started it.
using StartedProcess = std::unique_ptr<ProcessState, ProcessStateDeleter>;

// start_process()
//
// Starts command[0] with the arguments command[1], command[2], ... in
// `directory`, with an empty standard input. command[0] is looked up in PATH
// when it names no directory. Standard output and standard error are
// captured: on Windows through pipes, as when the program runs in a
// pipeline; on POSIX through files, which need no reading while the program
// runs, however much it writes. Returns at once; a program that
// cannot be started is reported by finish_process.
[[nodiscard]] StartedProcess start_process(const std::vector<std::string>& command,
                                           const std::filesystem::path& directory);

// process_id()
//
// The system's number of a started program (a pid, or a Windows process
// id); -1 when it could not be started. A program started through `env`
// or an emulator that runs it in its own process has that number too.
[[nodiscard]] std::intptr_t process_id(const StartedProcess& process);

// PROCESS_TIME_LIMIT
//
// How long a test waits for a program, or for what a program writes, before
// it gives up: long enough for a cold start of wine or qemu on a busy
// machine, which can take many seconds, and short enough that a run that
// waits for ever fails within a minute instead of holding up the suite.
inline constexpr std::chrono::seconds PROCESS_TIME_LIMIT{60};

// wait_until()
//
// Checks `done()` every 10 ms until it holds, for at most PROCESS_TIME_LIMIT;
// returns whether it held.
template <typename Check>
[[nodiscard]] bool wait_until(Check done) {
    const auto deadline = std::chrono::steady_clock::now() + PROCESS_TIME_LIMIT;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// finish_process()
//
// Waits for the program to end and returns its status and what it wrote.
// A program still running after `limit` is killed and reported with status
// -1 and a note in `err`, so that a test of a run that must end fails
// instead of hanging when the run waits.
[[nodiscard]] ProcessResult finish_process(StartedProcess process,
                                           std::chrono::milliseconds limit = PROCESS_TIME_LIMIT);

// run_process()
//
// start_process, then finish_process.
[[nodiscard]] ProcessResult run_process(const std::vector<std::string>& command,
                                        const std::filesystem::path& directory);

// why_no_named_pipes()
//
// Empty when a test can put a named pipe at a path in the file system here;
// otherwise the reason, for GTEST_SKIP. POSIX systems have FIFOs; Windows has
// none at file paths, but wine reaches the FIFOs of its Unix side.
[[nodiscard]] std::string why_no_named_pipes();

// PipeFeed
//
// A named pipe at `path` whose writing end the test holds and feeds: a
// program that reads the path gets what `write` sends as it comes, waits
// while nothing is there, and sees the end of its input after `close`. The
// writing end is opened before any reader, so a reader never finds the pipe
// without a writer (wine would take that as the end of the input). The pipe
// is removed again when the PipeFeed goes; declare it after the ScratchDir
// that holds it.
class PipeFeed {
public:
    explicit PipeFeed(std::filesystem::path path);
    ~PipeFeed();
    PipeFeed(const PipeFeed&) = delete;
    PipeFeed& operator=(const PipeFeed&) = delete;

    // True when the pipe was made and its writing end is open; otherwise
    // `failure` says why.
    [[nodiscard]] bool ok() const { return failure_.empty(); }
    [[nodiscard]] const std::string& failure() const { return failure_; }

    // Sends all of `bytes`; false on an error or after close().
    [[nodiscard]] bool write(std::string_view bytes);

    // Closes the writing end: the reader's input ends once it has read all.
    void close();

private:
    std::filesystem::path path_;
    std::intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
    bool made_ = false;          // the pipe exists and must be removed
    std::string failure_;
};

// make_symbolic_link()
//
// Makes `link` a symbolic link to `target` (taken relative to the link's
// directory). Returns the reason on failure, empty on success: Windows allows
// it only with Developer Mode or the privilege, wine 8 makes none (while
// saying it did), and MinGW's std::filesystem does not make links at all.
[[nodiscard]] std::string make_symbolic_link(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace wiki_filter
