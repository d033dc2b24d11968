// File: dump_platform_linux.cpp
//
// dump_platform.hpp on Linux with glibc.

#include "wiki_filter_dump/dump_platform.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <chrono>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Implements the system calls of the dump filter on Linux: starting, watching and ending child
// processes, asking about files and pipes, counting processors, taking stop signals and tuning the
// allocator. The process's children share one list and one flag under a single lock, so starting,
// killing, reaping and ending them all cannot cut across each other. The stop signals share a set
// that must be filled and blocked before a thread waits on it. The processor count combines the
// affinity mask with limits read from the cgroup files. Most failures are handed back as the
// system's error number, not thrown.
extern char** environ;

namespace wiki_filter {
namespace {

// A pipe this large lets a decompressor run ahead by a few blocks, and
// halves the read calls (Linux allows it unprivileged; where it is refused
// the default size stays).
constexpr int PIPE_SIZE = 1024 * 1024;

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The children started and not yet reaped. A child is on the list from its
// start until it has been reaped, so that a number killed is never a
// process that is not ours.
std::mutex children_lock;
// A child's number can be reused by the system once it has been waited for, so an entry is removed
// under the same lock hold that reaps it.
std::vector<ChildId> children;  // under children_lock
// Set once and never cleared, so after end_all_children() each later start_child() fails with
// ECANCELED.
bool children_ended = false;    // under children_lock: no new one may start

// The stop signals this process takes (block_stop_signals).
sigset_t stop_signals;

SystemError last_error() {
    return static_cast<SystemError>(errno);
}

// The caller must hold children_lock, and must keep holding it while acting on the answer, or the
// child could be reaped in between.
bool on_list(ChildId child) {
    return std::find(children.begin(), children.end(), child) != children.end();
}

// The size is kept for regular files alone, so a pipe, device or directory reports 0. Device and
// inode together identify the file for same_file_facts().
FileFacts facts_from(const struct stat& status) {
    FileFacts facts;
    facts.regular = S_ISREG(status.st_mode);
    facts.directory = S_ISDIR(status.st_mode);
    facts.size = facts.regular ? static_cast<std::int64_t>(status.st_size) : 0;
    facts.device = static_cast<std::uint64_t>(status.st_dev);
    facts.inode = static_cast<std::uint64_t>(status.st_ino);
    return facts;
}

}  // namespace

bool start_child(const std::string& path, const std::vector<std::string>& arguments, FileHandle input,
                 FileHandle errors, StartedChild& started, SystemError& error) {
    // posix_spawn takes pointers to writable characters, so the arguments are copied. argv points
    // into these copies, which must stay unchanged until the spawn has returned.
    std::vector<std::string> words = arguments;
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int ends[2] = {-1, -1};
    // Close-on-exec keeps both ends out of other children started at the same time. One that
    // inherited the writing end would hold the pipe open, and the reader would wait for an end
    // that does not come.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        error = last_error();
        return false;
    }
    OwnedHandle reading(ends[0]);
    const OwnedHandle writing(ends[1]);  // the child's copy is all it needs
    (void)::fcntl(reading.get(), F_SETPIPE_SZ, PIPE_SIZE);

    // posix_spawn rather than fork and exec, which qemu-user cannot run for
    // a 32-bit x86 program.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The descriptors that dup2 makes in the child do not carry close-on-exec, so these survive
    // the exec while the originals are closed by it.
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writing.get(), STDOUT_FILENO);
    if (errors != INVALID_FILE_HANDLE) {
        posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t standard;
    ::sigemptyset(&none);
    ::sigemptyset(&standard);
    ::sigaddset(&standard, SIGPIPE);
    // A signal mask is inherited through exec, so without this the child would start with the stop
    // signals that block_stop_signals() blocked here.
    posix_spawnattr_setsigmask(&attributes, &none);
    // An ignored signal also stays ignored through exec. With SIGPIPE at its default, a child
    // writing to a pipe without a reader is ended rather than given a write error.
    posix_spawnattr_setsigdefault(&attributes, &standard);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    int failure = 0;
    {
        // Listed before a signal can look for it.
        std::lock_guard lock(children_lock);
        // Checking the flag, spawning and listing happen under one hold of the lock:
        // end_all_children() either finds this child on the list or has already forbidden it.
        // posix_spawn returns its error number directly, so errno is not consulted.
        failure = children_ended ? ECANCELED
                                 : ::posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environ);
        if (failure == 0) {
            children.push_back(child);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failure != 0) {
        error = static_cast<SystemError>(failure);
        return false;
    }
    started.id = child;
    started.output = std::move(reading);
    return true;
}

std::size_t allocated_size(void* block) {
    return ::malloc_usable_size(block);
}

bool runs_decompressors() {
    return true;
}

bool make_pipe(OwnedHandle& reading, OwnedHandle& writing, SystemError& error) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        error = last_error();
        return false;
    }
    reading.reset(ends[0]);
    writing.reset(ends[1]);
    (void)::fcntl(reading.get(), F_SETPIPE_SZ, PIPE_SIZE);
    return true;
}

// WNOWAIT leaves an ended child waitable, so reap_child() can still collect its status. With
// WNOHANG, a child that is still running gives success with si_pid 0, which is why info starts
// zeroed. A child already reaped makes the call fail and counts as not running.
bool child_running(ChildId child) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void kill_child(ChildId child) {
    std::lock_guard lock(children_lock);
    if (on_list(child)) {
        ::kill(static_cast<pid_t>(child), SIGKILL);
    }
}

ChildEnd reap_child(ChildId child) {
    // Waited for without reaping first, so that the child stays ours (and
    // on the list) while this thread does not hold the lock.
    siginfo_t info{};
    // The wait is done without the lock, so that kill_child() and end_all_children() can still
    // reach a child that runs on. If end_all_children() reaps it meanwhile, this fails with an
    // error other than EINTR and the loop ends.
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    ChildEnd end;
    end.signal = SIGKILL;  // as end_all_children() left it, unless it is still ours
    end.killed = true;
    std::lock_guard lock(children_lock);
    if (!on_list(child)) {
        return end;
    }
    children.erase(std::remove(children.begin(), children.end(), child), children.end());
    int status = 0;
    // The child has already ended, so this collects its status without a long wait under the lock.
    while (::waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) {
    }
    end.exited = WIFEXITED(status);
    end.status = end.exited ? WEXITSTATUS(status) : 0;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    end.killed = end.signal == SIGKILL;
    return end;
}

void end_all_children() {
    std::lock_guard lock(children_lock);
    children_ended = true;
    // All are killed before any is waited for, so they end side by side. The lock is held
    // throughout, so a reap_child() that comes later finds the list empty and reports its child as
    // killed.
    for (ChildId child : children) {
        ::kill(static_cast<pid_t>(child), SIGKILL);
    }
    for (ChildId child : children) {
        int status = 0;
        while (::waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) {
        }
    }
    children.clear();
}

OwnedHandle make_error_capture() {
    const int memory = ::memfd_create("decompressor errors", MFD_CLOEXEC);
    return OwnedHandle(memory >= 0 ? memory : ::open("/dev/null", O_WRONLY | O_CLOEXEC));
}

std::string child_error_text(FileHandle capture, std::size_t most) {
    std::string text(most, '\0');
    // Reads from offset 0 explicitly, since the child's writes moved the offset it shares with
    // this handle. A capture that fell back to /dev/null is open for writing only, so the read
    // fails and the text is empty.
    const ssize_t got = capture == INVALID_FILE_HANDLE ? -1 : ::pread(capture, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

bool facts_of_file(FileHandle handle, FileFacts& facts, SystemError& error) {
    struct stat status {};
    if (::fstat(handle, &status) != 0) {
        error = last_error();
        return false;
    }
    facts = facts_from(status);
    return true;
}

bool facts_of_name(const std::string& name, FileFacts& facts, SystemError& error) {
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0) {
        error = last_error();
        return false;
    }
    facts = facts_from(status);
    return true;
}

// pread leaves the offset alone, so a later reader of the handle starts where it would have. A
// result shorter than `size` is returned as it is, and an interrupted call is repeated.
std::ptrdiff_t read_file_start(FileHandle handle, char* destination, std::size_t size, SystemError& error) {
    for (;;) {
        const ssize_t got = ::pread(handle, destination, size, 0);
        if (got >= 0) {
            return got;
        }
        if (errno == ESPIPE) {
            return NOT_SEEKABLE;
        }
        if (errno != EINTR) {
            error = last_error();
            return -1;
        }
    }
}

std::ptrdiff_t peek_pipe(FileHandle handle, char* destination, std::size_t size, SystemError& error) {
    // tee() copies what the pipe holds into a pipe of our own without
    // taking it; what it finds is read back from there. Fewer bytes than
    // asked for: more may come, unless every writer has gone.
    for (;;) {
        // Each round needs a fresh pipe: tee copies from the front of the source again, so a
        // reused one could mix bytes of two rounds.
        int copy[2] = {-1, -1};
        if (::pipe2(copy, O_CLOEXEC) != 0) {
            error = last_error();
            return -1;
        }
        const OwnedHandle copy_out(copy[0]);
        const OwnedHandle copy_in(copy[1]);
        const ssize_t copied = ::tee(handle, copy[1], size, 0);
        if (copied < 0) {
            if (errno == EINTR) {
                continue;
            }
            // tee gives EINVAL when the handle is not a pipe, which the caller learns as
            // NOT_SEEKABLE and not as an error.
            if (errno == EINVAL) {
                return NOT_SEEKABLE;
            }
            error = last_error();
            return -1;
        }
        const ssize_t got = copied > 0 ? ::read(copy[0], destination, static_cast<std::size_t>(copied)) : 0;
        if (got < 0) {
            error = last_error();
            return -1;
        }
        if (static_cast<std::size_t>(got) >= size || got == 0) {
            return got;  // enough, or the end (tee waits while the pipe is empty and has writers)
        }
        struct pollfd ends {
            handle, POLLIN, 0
        };
        // The zero timeout makes this a check, not a wait: unread bytes are still in the pipe, so
        // polling for input would return at once anyway. The short sleep below is what keeps the
        // loop from spinning.
        if (::poll(&ends, 1, 0) == 1 && (ends.revents & POLLHUP) != 0) {
            return got;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FileHandle duplicate_standard_input(SystemError& error) {
    // The copy shares its offset with the original standard input, and close-on-exec keeps it from
    // children unless start_child() hands it over.
    const int copy = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        error = last_error();
    }
    return copy;
}

// For a pipe, lseek fails and its -1 is passed on as the answer.
std::int64_t file_offset(FileHandle handle) {
    return static_cast<std::int64_t>(::lseek(handle, 0, SEEK_CUR));
}

std::string find_on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const std::size_t colon = folders.find(':');
        const std::string folder(folders.substr(0, colon));
        // An empty entry in PATH means the current folder: "/a::/b" tries /a, then ".", then /b.
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + std::string(program);
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return {};
        }
        // Drops the folder just tried and its colon. A trailing colon leaves an empty rest, which
        // is tried as the current folder before the search ends.
        folders.remove_prefix(colon + 1);
    }
}

namespace {

// A small file of /sys or /proc, whole, or "".
std::string small_file(const std::string& path) {
    const OwnedHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) {
        return {};
    }
    char text[4096];
    const ssize_t got = ::read(file.get(), text, sizeof text);
    return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
}

// Returns the next word from `at` on and moves `at` past it, so repeated calls walk the text:
// "150000 100000" gives "150000" with `at` 6, then "100000" with `at` 13. The result points into
// `text`, which must outlive it.
std::string_view first_word(std::string_view text, std::size_t& at) {
    const std::size_t start = text.find_first_not_of(" \t\n", at);
    if (start == std::string_view::npos) {
        at = text.size();
        return {};
    }
    const std::size_t end = std::min(text.find_first_of(" \t\n", start), text.size());
    at = end;
    return text.substr(start, end - start);
}

// The tightest CPU limit of the cgroup `path` (under the hierarchy mounted
// at `root`) and of those above it, in processors; 0 for none. `version2`:
// cpu.max ("QUOTA PERIOD"); otherwise cpu.cfs_quota_us and cpu.cfs_period_us.
unsigned cgroup_limit(const std::string& root, std::string path, bool version2) {
    unsigned tightest = 0;
    for (;;) {
        const std::string folder = root + path;
        unsigned limit = 0;
        if (version2) {
            const std::string text = small_file(folder + "/cpu.max");
            std::size_t at = 0;
            const std::string_view quota = first_word(text, at);
            // For "150000 100000" the limit is 2, as 1.5 processors round up. For "max 100000" the
            // quota is no number, so this level gives 0 and is passed over.
            limit = processors_of_cpu_limit(quota, first_word(text, at));
        } else {
            std::string quota = small_file(folder + "/cpu.cfs_quota_us");
            std::string period = small_file(folder + "/cpu.cfs_period_us");
            std::size_t at = 0;
            const std::string_view quota_word = first_word(quota, at);
            at = 0;
            limit = processors_of_cpu_limit(quota_word, first_word(period, at));
        }
        if (limit != 0 && (tightest == 0 || limit < tightest)) {
            tightest = limit;
        }
        if (path.empty() || path == "/") {
            return tightest;
        }
        path.erase(path.rfind('/'));
    }
}

// The CPU limit of the process's cgroups (/proc/self/cgroup: "0::PATH" for
// the unified hierarchy, "N:cpu,cpuacct:PATH" for the version 1 one), in
// processors; 0 for none.
unsigned container_cpu_limit() {
    const std::string groups = small_file("/proc/self/cgroup");
    unsigned tightest = 0;
    std::size_t start = 0;
    while (start < groups.size()) {
        const std::size_t end = std::min(groups.find('\n', start), groups.size());
        const std::string_view line(groups.data() + start, end - start);
        start = end + 1;
        const std::size_t first = line.find(':');
        // Only the first two colons separate fields, so a colon within the path stays part of it.
        // In "4:cpu,cpuacct:/x" the controllers are "cpu,cpuacct" and the path is "/x".
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        unsigned limit = 0;
        if (controllers.empty()) {
            limit = cgroup_limit("/sys/fs/cgroup", path, true);
        } else if (controllers == "cpu" || controllers == "cpu,cpuacct" || controllers == "cpuacct,cpu") {
            limit = cgroup_limit("/sys/fs/cgroup/" + std::string(controllers), path, false);
            // The hierarchy may be reachable under the plain "cpu" name instead of the joined one,
            // so that folder is tried when the first gives no limit.
            if (limit == 0) {
                limit = cgroup_limit("/sys/fs/cgroup/cpu", path, false);
            }
        }
        if (limit != 0 && (tightest == 0 || limit < tightest)) {
            tightest = limit;
        }
    }
    return tightest;
}

}  // namespace

unsigned usable_processors() {
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1. It
    // stands only if the affinity cannot be read.
    unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        processors = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    const unsigned limit = container_cpu_limit();
    // A limit can lower the count but not raise it: 8 processors with a limit of 3 give 3, while 2
    // with a limit of 3 stay 2.
    return limit != 0 ? std::min(processors, limit) : processors;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    // With an argc of 0 there is no program name to skip, and the range is empty.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string temporary_folder() {
    const char* temporary = std::getenv("TMPDIR");
    return temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
}

FileHandle standard_output() {
    return STDOUT_FILENO;
}

FileHandle standard_error() {
    return STDERR_FILENO;
}

bool is_terminal(FileHandle handle) {
    return ::isatty(handle) == 1;
}

void block_stop_signals() {
    ::sigemptyset(&stop_signals);
    for (int signal_number : STOP_SIGNALS) {
        struct sigaction current {};
        // With a null new action, sigaction only reports the current one, so an ignored signal is
        // left out of the set without being changed.
        if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            ::sigaddset(&stop_signals, signal_number);
        }
    }
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}

int wait_for_stop_signal() {
    int signal_number = 0;
    // sigwait needs the signals blocked in every thread, or one could be delivered with its usual
    // action instead. It depends on block_stop_signals() having filled the set.
    while (::sigwait(&stop_signals, &signal_number) != 0) {
    }
    return signal_number;
}

void end_by_signal(int signal_number) {
    // QUIT's usual action writes a core file: none is left behind.
    const struct rlimit no_core { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction standard {};
    // The default action is restored before the signal is unblocked, so one already pending also
    // ends the process as intended.
    standard.sa_handler = SIG_DFL;
    ::sigaction(signal_number, &standard, nullptr);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    // Reached only if the signal did not end the process. The status follows the shell's
    // convention, 143 for SIGTERM (15), and _Exit runs no destructors or exit handlers.
    std::_Exit(128 + signal_number);
}

std::string signal_name(int signal_number) {
    const char* name = ::sigabbrev_np(signal_number);
    return name != nullptr ? name : "?";
}

void return_free_memory() {
    (void)::malloc_trim(0);
}

void keep_freed_memory() {
    // Requests below this size come from the arenas; larger ones may be mapped on their own and
    // unmapped when freed, which is the cost to be avoided.
    constexpr int LARGEST_FROM_ARENAS = 1024 * 1024;  // a block's buffers and a page's text
    // Free memory at the top of the heap goes back to the system only once it exceeds this much.
    constexpr int KEPT_PER_ARENA = 4 * 1024 * 1024;
    (void)::mallopt(M_MMAP_THRESHOLD, LARGEST_FROM_ARENAS);
    (void)::mallopt(M_TRIM_THRESHOLD, KEPT_PER_ARENA);
}

}  // namespace wiki_filter
