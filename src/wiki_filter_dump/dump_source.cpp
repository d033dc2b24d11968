// File: dump_source.cpp
//
// The dump's kind, its decompressor and the child process that runs it; see
// dump_source.hpp.

#include "wiki_filter_dump/quoted.hpp"
#include "wiki_filter_dump/dump_source.hpp"
#include "wiki_filter_dump/dump_kind.hpp"
#include "wiki_filter_dump/escaped_text.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace wiki_filter {
namespace {

constexpr std::string_view BZIP2_MAGIC = "BZh";
constexpr std::string_view GZIP_MAGIC = "\x1f\x8b";
constexpr std::string_view XZ_MAGIC{
    "\xfd"
    "7zXZ\0",
    6};
constexpr std::string_view ZSTD_MAGIC = "\x28\xb5\x2f\xfd";
// A skippable frame's magic is 0x184D2A50 to 0x184D2A5F, little endian: any
// first byte from 0x50 to 0x5F, then these three. zstd skips such frames.
constexpr std::string_view ZSTD_SKIPPABLE_MAGIC_END = "\x2a\x4d\x18";
constexpr std::string_view SEVEN_ZIP_MAGIC = "7z\xbc\xaf\x27\x1c";
constexpr std::size_t MAGIC_LENGTH = 6;

// A pipe this large lets the decompressor run ahead by a few blocks, and
// halves the read calls (Linux allows it unprivileged; elsewhere the default
// size stays).
constexpr int PIPE_SIZE = 1024 * 1024;

// The name under which a decompressor that cannot read a pipe is given the
// dump (the last of its arguments).
constexpr std::string_view INPUT_AS_NAMED = "/dev/stdin";

// How much of a decompressor's standard error is read for its message.
constexpr std::size_t ERRORS_READ = 4096;

// The decompressors running, so that a signal can stop them all. A child is
// in the list from its start until it has been waited for, so that a killed
// number is never a process that is not ours.
std::mutex children_lock;
std::vector<pid_t> children;
bool children_stopped = false;  // under children_lock: no new one may start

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
// standard error, without surrounding blanks; and the next such line after
// it, where the first only names the input ("ERROR: /dev/stdin", as 7-Zip
// starts its report).
std::string first_error_line(int errors) {
    if (errors < 0) {
        return {};
    }
    std::string text(ERRORS_READ, '\0');
    const ssize_t got = ::pread(errors, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    std::string said;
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
            said += (said.empty() ? "" : ": ") + std::string(line);
            if (!line.ends_with(INPUT_AS_NAMED)) {
                return said;
            }
        }
        start = end + 1;
    }
    return said;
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
    if (starts_with(ZSTD_MAGIC) ||
        (first_bytes.size() >= 4 && (static_cast<unsigned char>(first_bytes[0]) & 0xF0) == 0x50 &&
         first_bytes.substr(1, 3) == ZSTD_SKIPPABLE_MAGIC_END)) {
        return Compression::zstd;
    }
    if (starts_with(SEVEN_ZIP_MAGIC)) {
        return Compression::seven_zip;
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
        case Compression::seven_zip:
            return "7z";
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
    ssize_t got = ::fstat(source.file, &status) == 0 ? ::pread(source.file, first, sizeof first, 0) : -1;
    if (got < 0 && errno == ESPIPE) {
        got = 0;  // a pipe: read as it comes, unpacked (its first bytes are looked at then)
    }
    if (got < 0) {
        failure = "cannot read " + quoted(source.name) + ": " + system_error_text(static_cast<SystemError>(errno));
        close_if_open(source.file);
        return false;
    }
    source.size = S_ISREG(status.st_mode) ? static_cast<std::int64_t>(status.st_size) : 0;
    const std::string_view first_bytes(first, static_cast<std::size_t>(got));
    source.compression = compression_of(first_bytes);
    if (const std::string_view format = unread_format_of(first_bytes); !format.empty()) {
        failure = quoted(source.name) + " is " + std::string(format) + std::string(UNREAD_FORMAT_ADVICE);
        close_if_open(source.file);
        return false;
    }
    if (source.compression == Compression::none) {
        return true;
    }
    std::vector<const Decompressor*> candidates;
    for (const Decompressor& decompressor : DECOMPRESSORS) {
        if (decompressor.compression != source.compression) {
            continue;
        }
        source.decompressor_path = find_program(decompressor.program);
        if (!source.decompressor_path.empty()) {
            source.decompressor = &decompressor;
            return true;
        }
        candidates.push_back(&decompressor);
    }
    failure = quoted(source.name) + " is compressed with " + std::string(compression_name(source.compression));
    if (candidates.size() == 1) {
        failure += ", and " + std::string(candidates[0]->program) + " is not on PATH: install it (Debian package " +
                   std::string(candidates[0]->package) + ")";
    } else {
        std::string programs;
        std::string packages;
        std::vector<std::string_view> named;  // 7z and 7za come in one package
        for (const Decompressor* candidate : candidates) {
            programs += (programs.empty() ? "" : ", ") + std::string(candidate->program);
            if (std::find(named.begin(), named.end(), candidate->package) == named.end()) {
                packages += (packages.empty() ? "" : ", ") + std::string(candidate->package);
                named.push_back(candidate->package);
            }
        }
        // Each 7-Zip program unpacks on one processor; the others' first uses them all.
        failure += ", and none of " + programs + " is on PATH: install one (Debian packages " + packages +
                   (source.compression == Compression::seven_zip ? ")" : "; the first is the fastest)");
    }
    close_if_open(source.file);
    return false;
}

bool start_dump(DumpSource& source, std::string& failure) {
    if (source.decompressor == nullptr) {
        source.stream = source.file;
        return true;
    }
    const std::string command = command_text(*source.decompressor);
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
    if (::pipe2(data, O_CLOEXEC) != 0) {
        failure = "cannot start " + command + ": " + system_error_text(static_cast<SystemError>(errno));
        return false;
    }
    (void)::fcntl(data[0], F_SETPIPE_SZ, PIPE_SIZE);
    source.child_errors = ::memfd_create("decompressor errors", MFD_CLOEXEC);
    const int errors = source.child_errors >= 0 ? source.child_errors : ::open("/dev/null", O_WRONLY | O_CLOEXEC);

    // posix_spawn rather than fork and exec, which qemu-user cannot run for
    // a 32-bit x86 program. The child reads the dump, writes into the pipe,
    // and takes signals as a program normally does: none blocked, SIGPIPE
    // (which this program ignores) back to its default, so that it ends
    // when this program has gone and the pipe has no reader.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, source.file, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, data[1], STDOUT_FILENO);
    if (errors >= 0) {
        posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t standard;
    ::sigemptyset(&none);
    ::sigemptyset(&standard);
    ::sigaddset(&standard, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &standard);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    int spawn_error = 0;
    {
        // Listed before a signal can look for it.
        std::lock_guard lock(children_lock);
        spawn_error =
            children_stopped ? ECANCELED : ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
        if (spawn_error == 0) {
            children.push_back(child);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (errors != source.child_errors) {
        ::close(errors);
    }
    ::close(data[1]);
    if (spawn_error != 0) {
        ::close(data[0]);
        failure = "cannot start " + command + ": " + system_error_text(static_cast<SystemError>(spawn_error));
        return false;
    }
    source.child = child;
    source.stream = data[0];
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
            failure += ": " + escaped_text(said);  // it may quote the dump's name, or its bytes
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
    children_stopped = true;
    for (pid_t child : children) {
        ::kill(child, SIGKILL);
    }
}

}  // namespace wiki_filter
