// File: dump_platform.hpp
//
// The system calls of wiki_filter_dump beyond those it shares with the
// filter (text_streams/platform.hpp, output_file.hpp): child processes that
// write into a pipe, what a file is, the processors the run may use, the
// stop signals, and the terminal. Nothing else in src/wiki_filter_dump calls
// the system itself, so the rest reads the same on every system.
//
// dump_platform_linux.cpp implements it for Linux with glibc: posix_spawn,
// pipe2 with F_SETPIPE_SZ, memfd_create, waitid, sigwait, sched_getaffinity
// and sigabbrev_np are Linux's or glibc's. Another system gets a file of its
// own beside it.
//
// Every child started here is on one list of the process's, from its start
// until it is reaped, so that end_all_children() can end every one of them
// from any thread (on a stop signal) and no number that is killed or waited
// for can be another process's.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text_streams/platform.hpp"
#include "text_streams/platform.hpp"

namespace wiki_filter {

// A child process's number; NO_CHILD for none.
using ChildId = std::int64_t;
inline constexpr ChildId NO_CHILD = -1;

// A child started with its standard output into a pipe of this process.
struct StartedChild {
    ChildId id = NO_CHILD;
    OwnedHandle output;  // the pipe's reading end
};

// start_child()
//
// Starts the program at `path` with `arguments` (the first is its name), its
// standard input `input`, its standard output a new pipe (made large, so that
// it can run ahead), and its standard error `errors`. The child takes signals
// as a program normally does (none blocked, SIGPIPE at its default), so that
// it ends when this process has gone and the pipe has no reader. No shell is
// involved. Fails with ECANCELED once end_all_children() has run.
[[nodiscard]] bool start_child(const std::string& path, const std::vector<std::string>& arguments, FileHandle input,
                               FileHandle errors, StartedChild& started, SystemError& error);

// allocated_size()
//
// How many bytes the block that malloc gave really holds (at least what
// was asked for): malloc_usable_size on Linux, _msize on Windows.
[[nodiscard]] std::size_t allocated_size(void* block);

// runs_decompressors()
//
// Whether compressed dumps are unpacked by decompressors started as child
// processes (Linux: the fastest on PATH), or else in this process by the
// formats' libraries (Windows: library_decompression.hpp), which needs no
// program beside this one.
[[nodiscard]] bool runs_decompressors();

// make_pipe()
//
// A new pipe within this process, made large (as start_child's), neither
// end inherited by a child: for a thread that writes what another reads.
[[nodiscard]] bool make_pipe(OwnedHandle& reading, OwnedHandle& writing, SystemError& error);

// How a child ended.
struct ChildEnd {
    bool exited = false;  // by itself, with `status`
    int status = 0;
    int signal = 0;       // the signal that ended it, when it did not exit
    bool killed = false;  // that signal was kill_child()'s (or end_all_children()'s)
};

// child_running()
//
// Whether the child has not ended yet.
[[nodiscard]] bool child_running(ChildId child);

// kill_child()
//
// Ends the child at once (SIGKILL), if it is still on the list.
void kill_child(ChildId child);

// reap_child()
//
// Waits for the child to end, takes it off the list, and tells how it ended.
// A child that end_all_children() has reaped already reads as killed.
[[nodiscard]] ChildEnd reap_child(ChildId child);

// end_all_children()
//
// Kills every child still on the list, waits for each, and lets no other
// start: the run is ending. Safe to call from any thread, at any time.
void end_all_children();

// make_error_capture()
//
// A file in memory for a child's standard error, which child_error_text()
// reads back; /dev/null where there is none.
[[nodiscard]] OwnedHandle make_error_capture();

// child_error_text()
//
// The first `most` bytes of what a child wrote into its error capture.
[[nodiscard]] std::string child_error_text(FileHandle capture, std::size_t most);

// What a file is.
struct FileFacts {
    bool regular = false;
    bool directory = false;
    std::int64_t size = 0;  // of a regular file
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// facts_of_file(), facts_of_name()
//
// What the open file, or the file at `name` (links followed), is. False
// with the system's error when that cannot be learned.
[[nodiscard]] bool facts_of_file(FileHandle handle, FileFacts& facts, SystemError& error);
[[nodiscard]] bool facts_of_name(const std::string& name, FileFacts& facts, SystemError& error);

// Whether two facts describe one file.
[[nodiscard]] inline bool same_file_facts(const FileFacts& first, const FileFacts& second) {
    return first.device == second.device && first.inode == second.inode;
}

// read_file_start()
//
// Up to `size` bytes from the start of the file, without moving its offset;
// -1 with the error on a failure, and NOT_SEEKABLE for a pipe, whose first
// bytes can only be read as they come.
inline constexpr std::ptrdiff_t NOT_SEEKABLE = -2;
[[nodiscard]] std::ptrdiff_t read_file_start(FileHandle handle, char* destination, std::size_t size,
                                             SystemError& error);

// peek_pipe()
//
// Up to `size` bytes from the front of a pipe, without taking them, so that
// whoever reads the pipe next still gets them: waits until `size` bytes are
// there or the pipe's writers have gone. NOT_SEEKABLE when the handle is no
// pipe; -1 with the error on a failure.
[[nodiscard]] std::ptrdiff_t peek_pipe(FileHandle handle, char* destination, std::size_t size, SystemError& error);

// duplicate_standard_input()
//
// A handle of the standard input of its own, or INVALID_FILE_HANDLE.
[[nodiscard]] FileHandle duplicate_standard_input(SystemError& error);

// file_offset()
//
// Where the file's offset stands (shared with a child that reads it), or -1.
[[nodiscard]] std::int64_t file_offset(FileHandle handle);

// find_on_path()
//
// The path of `program` on PATH, as a shell would find it (an executable
// regular file), or "".
[[nodiscard]] std::string find_on_path(std::string_view program);

// usable_processors()
//
// How many processors the run may use: those of its CPU affinity (as nproc
// counts them), and no more than a container's CPU limit allows where one
// is set (the cgroup's cpu.max, or cpu.cfs_quota_us over cpu.cfs_period_us,
// of the process's cgroup and of each above it); at least 1.
[[nodiscard]] unsigned usable_processors();

// processors_of_cpu_limit()
//
// The processors a CPU limit of `quota` microseconds of CPU time in each
// `period` gives, rounded up; 0 for no limit (a quota of "max" or below 0,
// or anything that is no such figure).
//   EXPECT_EQ(processors_of_cpu_limit("150000", "100000"), 2u);
[[nodiscard]] inline unsigned processors_of_cpu_limit(std::string_view quota, std::string_view period) {
    const auto number = [](std::string_view text, std::uint64_t& value) {
        value = 0;
        if (text.empty() || text.size() > 18) {
            return false;
        }
        for (const char digit : text) {
            if (digit < '0' || digit > '9') {
                return false;
            }
            value = value * 10 + static_cast<std::uint64_t>(digit - '0');
        }
        return true;
    };
    std::uint64_t quota_value = 0;
    std::uint64_t period_value = 0;
    if (!number(quota, quota_value) || !number(period, period_value) || quota_value == 0 || period_value == 0) {
        return 0;
    }
    const std::uint64_t processors = (quota_value + period_value - 1) / period_value;
    return processors > 4096 ? 4096 : static_cast<unsigned>(processors);
}

// program_arguments()
//
// The command line's words after the program's name, as UTF-8: argv as it
// is on Linux; on Windows the wide command line (GetCommandLineW), so that
// names in any language arrive whole whatever the code page.
[[nodiscard]] std::vector<std::string> program_arguments(int argc, char** argv);

// temporary_folder()
//
// Where scratch files go when the output is the standard output: TMPDIR
// or /tmp on Linux, the user's temporary folder (GetTempPathW) on Windows.
[[nodiscard]] std::string temporary_folder();

// standard_output(), standard_error()
[[nodiscard]] FileHandle standard_output();
[[nodiscard]] FileHandle standard_error();

// is_terminal()
[[nodiscard]] bool is_terminal(FileHandle handle);

// The stop signals: INT, TERM, HUP and QUIT (or the system's own).
//
// block_stop_signals() blocks, in the calling thread and every thread it
// starts later, each stop signal that was not ignored when the process
// started (one ignored then, as by nohup, stays ignored): call it before any
// other thread exists. wait_for_stop_signal() waits for one of them and
// returns its number. end_by_signal() ends the process by that signal, now
// with its usual action (and no core file), as if it had not been caught.
// signal_name() is "TERM" for SIGTERM.
void block_stop_signals();
[[nodiscard]] int wait_for_stop_signal();
[[noreturn]] void end_by_signal(int signal_number);
[[nodiscard]] std::string signal_name(int signal_number);

// return_free_memory()
//
// Gives what the allocator holds free, in the arenas of every thread, back
// to the system (glibc's malloc_trim), so that the peak resident size follows
// what is in use: called after a block of a long page, whose buffers each
// thread's arena would otherwise keep.
void return_free_memory();

// keep_freed_memory()
//
// Has the allocator keep what is freed for the next allocations, up to a
// few MiB per arena (blocks' buffers included), instead of giving it back
// to the system at once: with many threads, each give-back (an madvise or
// munmap) interrupts every processor the threads run on to flush its
// address translations, and the next allocation faults its pages in again.
// For runs of more than two workers, whose memory allows it.
void keep_freed_memory();

}  // namespace wiki_filter
