// File: dump_source.cpp
//
// The dump's kind, its decompressor and the child process that runs it; see
// dump_source.hpp.

#include "wiki_filter_dump/quoted.hpp"
#include "wiki_filter_dump/dump_source.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wiki_filter {
namespace {

constexpr std::string_view BZIP2_MAGIC = "BZh";
constexpr std::string_view GZIP_MAGIC = "\x1f\x8b";
constexpr std::string_view XZ_MAGIC{
    "\xfd"
    "7zXZ\0",
    6};
constexpr std::string_view ZSTD_MAGIC = "\x28\xb5\x2f\xfd";
constexpr std::size_t MAGIC_LENGTH = 6;

// A pipe this large lets the decompressor run ahead by a few blocks, and
// halves the read calls (Linux allows it unprivileged; elsewhere the default
// size stays).
constexpr int PIPE_SIZE = 1024 * 1024;

// How much of a decompressor's standard error is read for its message.
constexpr std::size_t ERRORS_READ = 4096;

// The decompressors running, so that a signal can stop them all. A child is
// in the list from its start until it has been waited for, so that a killed
// number is never a process that is not ours.
std::mutex children_lock;
std::vector<pid_t> children;

// The program's path on PATH, as a shell would find it, or "".
std::string find_program(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const std::size_t colon = folders.find(':');
        std::string folder(folders.substr(0, colon));
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + std::string(program);
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return {};
        }
        folders.remove_prefix(colon + 1);
    }
}

std::string command_text(const Decompressor& decompressor) {
    std::string text(decompressor.program);
    for (std::string_view argument : decompressor.arguments) {
        if (!argument.empty()) {
            text += " ";
            text += argument;
        }
    }
    return text;
}

// The first line with something on it of what the child wrote to its
// standard error, without surrounding blanks.
std::string first_error_line(int errors) {
    if (errors < 0) {
        return {};
    }
    std::string text(ERRORS_READ, '\0');
    const ssize_t got = ::pread(errors, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + start, end - start);
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string_view::npos) {
            line.remove_prefix(first);
            line.remove_suffix(line.size() - 1 - line.find_last_not_of(" \t\r"));
            return std::string(line);
        }
        start = end + 1;
    }
    return {};
}

// A descriptor, a FileHandle on POSIX.
void close_if_open(int& handle) {
    if (handle >= 0) {
        ::close(handle);
        handle = -1;
    }
}

}  // namespace

Compression compression_of(std::string_view first_bytes) {
    const auto starts_with = [&](std::string_view magic) { return first_bytes.substr(0, magic.size()) == magic; };
    if (starts_with(BZIP2_MAGIC) && first_bytes.size() > BZIP2_MAGIC.size() && first_bytes[BZIP2_MAGIC.size()] >= '1' &&
        first_bytes[BZIP2_MAGIC.size()] <= '9') {
        return Compression::bzip2;
    }
    if (starts_with(GZIP_MAGIC)) {
        return Compression::gzip;
    }
    if (starts_with(XZ_MAGIC)) {
        return Compression::xz;
    }
    if (starts_with(ZSTD_MAGIC)) {
        return Compression::zstd;
    }
    return Compression::none;
}

std::string_view compression_name(Compression compression) {
    switch (compression) {
        case Compression::bzip2:
            return "bzip2";
        case Compression::gzip:
            return "gzip";
        case Compression::xz:
            return "xz";
        case Compression::zstd:
            return "zstd";
        case Compression::none:
            break;
    }
    return "none";
}

bool open_dump(DumpSource& source, std::string& failure) {
    SystemError error = 0;
    if (!open_input_file(source.name.c_str(), source.file, error)) {
        failure = "cannot open " + quoted(source.name) + ": " + system_error_text(error);
        return false;
    }
    struct stat status {};
    char first[MAGIC_LENGTH] = {};
    const ssize_t got = ::fstat(source.file, &status) == 0 ? ::pread(source.file, first, sizeof first, 0) : -1;
    if (got < 0) {
        failure = "cannot read " + quoted(source.name) + ": " + system_error_text(static_cast<SystemError>(errno));
        close_if_open(source.file);
        return false;
    }
    source.size = S_ISREG(status.st_mode) ? static_cast<std::int64_t>(status.st_size) : 0;
    source.compression = compression_of(std::string_view(first, static_cast<std::size_t>(got)));
    if (source.compression == Compression::none) {
        return true;
    }
    std::string programs;
    std::string packages;
    for (const Decompressor& decompressor : DECOMPRESSORS) {
        if (decompressor.compression != source.compression) {
            continue;
        }
        source.decompressor_path = find_program(decompressor.program);
        if (!source.decompressor_path.empty()) {
            source.decompressor = &decompressor;
            return true;
        }
        programs += (programs.empty() ? "" : ", ") + std::string(decompressor.program);
        packages += (packages.empty() ? "" : " or ") + std::string(decompressor.package);
    }
    failure = quoted(source.name) + " is compressed with " + std::string(compression_name(source.compression)) +
              ", and no program to unpack it is on PATH (" + programs + "): install Debian's package " + packages;
    close_if_open(source.file);
    return false;
}

bool start_dump(DumpSource& source, std::string& failure) {
    if (source.decompressor == nullptr) {
        source.stream = source.file;
        return true;
    }
    const std::string command = command_text(*source.decompressor);
    // Everything the child needs is made before it exists: between fork and
    // exec it may only make system calls.
    std::vector<std::string> words{source.decompressor_path};
    for (std::string_view argument : source.decompressor->arguments) {
        if (!argument.empty()) {
            words.emplace_back(argument);
        }
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int data[2] = {-1, -1};
    int exec_failure[2] = {-1, -1};
    if (::pipe2(data, O_CLOEXEC) != 0 || ::pipe2(exec_failure, O_CLOEXEC) != 0) {
        failure = "cannot start " + command + ": " + system_error_text(static_cast<SystemError>(errno));
        close_if_open(data[0]);
        close_if_open(data[1]);
        return false;
    }
    (void)::fcntl(data[0], F_SETPIPE_SZ, PIPE_SIZE);
    source.child_errors = ::memfd_create("decompressor errors", MFD_CLOEXEC);
    const int errors = source.child_errors >= 0 ? source.child_errors : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();

    std::unique_lock lock(children_lock);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child: dies with the thread that started it, takes the
        // signals as a program normally does, reads the dump and writes
        // into the pipe.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &standard, nullptr);
        if (::dup2(source.file, STDIN_FILENO) < 0 || ::dup2(data[1], STDOUT_FILENO) < 0 ||
            (errors >= 0 && ::dup2(errors, STDERR_FILENO) < 0)) {
            const int why = errno;
            (void)!::write(exec_failure[1], &why, sizeof why);
            ::_exit(127);
        }
        ::execv(argv[0], argv.data());
        const int why = errno;
        (void)!::write(exec_failure[1], &why, sizeof why);
        ::_exit(127);
    }
    const int fork_error = errno;
    if (child > 0) {
        children.push_back(child);
    }
    lock.unlock();
    if (errors != source.child_errors) {
        ::close(errors);
    }
    ::close(data[1]);
    ::close(exec_failure[1]);
    if (child < 0) {
        ::close(data[0]);
        ::close(exec_failure[0]);
        failure = "cannot start " + command + ": " + system_error_text(static_cast<SystemError>(fork_error));
        return false;
    }
    source.child = child;
    source.stream = data[0];
    int why = 0;
    ssize_t got = 0;
    do {
        got = ::read(exec_failure[0], &why, sizeof why);
    } while (got < 0 && errno == EINTR);
    ::close(exec_failure[0]);
    if (got > 0) {
        (void)finish_dump(source, false);
        failure = "cannot start " + command + ": " + system_error_text(static_cast<SystemError>(why));
        return false;
    }
    return true;
}

std::ptrdiff_t read_dump(DumpSource& source, char* destination, std::size_t size, SystemError& error) {
    return read_some(source.stream, destination, size, error);
}

std::string finish_dump(DumpSource& source, bool stop) {
    if (source.stream != source.file) {
        close_if_open(source.stream);
    }
    source.stream = INVALID_FILE_HANDLE;
    std::string failure;
    if (source.child > 0) {
        bool killed = false;
        siginfo_t info{};
        if (stop && ::waitid(P_PID, static_cast<id_t>(source.child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == 0) {
            ::kill(source.child, SIGKILL);  // still running: stopped before the end of its output
            killed = true;
        }
        // Waited for without reaping first, so that the child stays ours
        // while it is taken off the list.
        while (::waitid(P_PID, static_cast<id_t>(source.child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        int status = 0;
        {
            std::lock_guard lock(children_lock);
            children.erase(std::remove(children.begin(), children.end(), source.child), children.end());
            while (::waitpid(source.child, &status, 0) < 0 && errno == EINTR) {
            }
        }
        source.child = -1;
        const std::string command = command_text(*source.decompressor);
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            failure = command + " failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
        } else if (WIFSIGNALED(status) && !(killed && WTERMSIG(status) == SIGKILL)) {
            failure = command + " was killed by signal " + std::to_string(WTERMSIG(status));
        }
        const std::string said = first_error_line(source.child_errors);
        if (!failure.empty() && !said.empty()) {
            failure += ": " + said;
        }
    }
    close_if_open(source.child_errors);
    close_if_open(source.file);
    return failure;
}

std::int64_t dump_position(const DumpSource& source) {
    if (source.file == INVALID_FILE_HANDLE) {
        return -1;
    }
    return static_cast<std::int64_t>(::lseek(source.file, 0, SEEK_CUR));
}

void stop_all_decompressors() {
    std::lock_guard lock(children_lock);
    for (pid_t child : children) {
        ::kill(child, SIGKILL);
    }
}

}  // namespace wiki_filter
