// File: dump_output.cpp
//
// The output's life from an unnamed file to its name; see dump_output.hpp.

#include "wiki_filter_dump/quoted.hpp"
#include "wiki_filter_dump/dump_output.hpp"

#include <cerrno>
#include <cstdio>
#include <random>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wiki_filter {
namespace {

// The most bytes one copy call is asked to move.
constexpr std::size_t COPY_CHUNK = 1u << 30;

// Where a copy by the kernel does not work, the bytes go through a buffer of this size.
constexpr std::size_t COPY_BUFFER_SIZE = 256 * 1024;

// Tries with random names until one is free.
constexpr int NAME_ATTEMPTS = 100;

std::string errno_text() {
    return system_error_text(static_cast<SystemError>(errno));
}

std::string random_suffix() {
    static thread_local std::mt19937_64 numbers{std::random_device{}()};
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(numbers()));
    return text;
}

// Whether open(O_TMPFILE) failed because the file system (or the kernel)
// has no unnamed files, rather than for a reason a named file would share.
bool no_unnamed_files(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// `access` is O_WRONLY or O_RDWR.
int open_unnamed_file(const std::string& folder, int access) {
#if defined(O_TMPFILE)
    return ::open(folder.c_str(), O_TMPFILE | access | O_CLOEXEC, 0666);
#else
    (void)folder;
    (void)access;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// A new file at `stem` + a random part, made with O_EXCL so that it is
// surely new; its name goes to `made`.
int create_named_file(const std::string& stem, int access, std::string& made) {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        made = stem + random_suffix();
        const int descriptor = ::open(made.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0 || errno != EEXIST) {
            return descriptor;
        }
    }
    return -1;
}

// Gives the unnamed file a name of its own in its folder, `stem` + a random
// part, through /proc (which needs no privilege) or the descriptor itself.
bool link_unnamed_file(int descriptor, const std::string& stem, std::string& made) {
    const std::string by_proc = "/proc/self/fd/" + std::to_string(descriptor);
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        made = stem + random_suffix();
        if (::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, made.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return true;
        }
        if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0 &&
            ::linkat(descriptor, "", AT_FDCWD, made.c_str(), AT_EMPTY_PATH) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

void close_if_open(int& descriptor) {
    if (descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
    }
}

// Flushes the folder, so that a name made or changed in it lasts.
bool sync_folder(const DumpOutput& output) {
    int folder = output.folder_lock;
    if (folder < 0) {
        folder = ::open(folder_of(output.name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) {
            return true;  // a folder that cannot be read cannot be flushed either
        }
    }
    const bool synced = ::fsync(folder) == 0 || errno == EINVAL;  // EINVAL: nothing to flush there
    if (folder != output.folder_lock) {
        ::close(folder);
    }
    return synced;
}

bool copy_through_buffer(int to, int from, off_t offset, SystemError& error) {
    static thread_local char buffer[COPY_BUFFER_SIZE];
    for (;;) {
        const ssize_t got = ::pread(from, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = static_cast<SystemError>(errno);
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (!write_all(to, buffer, static_cast<std::size_t>(got), error)) {
            return false;
        }
        offset += got;
    }
}

}  // namespace

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool written_as_it_is(const std::string& name) {
    struct stat status {};
    return ::stat(name.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

bool create_dump_output(DumpOutput& output, std::string& failure) {
    const std::string name = quoted(output.name);
    struct stat status {};
    const bool exists = ::stat(output.name.c_str(), &status) == 0;
    if (exists && S_ISDIR(status.st_mode)) {
        failure = "cannot write " + name + ": " + system_error_text(EISDIR);
        return false;
    }
    if (exists && !S_ISREG(status.st_mode)) {
        output.handle = ::open(output.name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        output.direct = output.handle >= 0;
        if (!output.direct) {
            failure = "cannot write " + name + ": " + errno_text();
        }
        return output.direct;
    }
    SystemError error = 0;
    switch (hold_output_folder(output.name.c_str(), output.folder_lock, error)) {
        case OutputHold::in_use:
            failure = "cannot write " + name + ": in use by another run";
            return false;
        case OutputHold::failed:
            failure = "cannot write " + name + ": " + system_error_text(error);
            return false;
        case OutputHold::held:
        case OutputHold::unprotected:
            break;
    }
    output.handle = open_unnamed_file(folder_of(output.name), O_WRONLY);
    if (output.handle < 0 && no_unnamed_files(errno)) {
        output.handle = create_named_file(output.name + PARTIAL_SUFFIX, O_WRONLY, output.partial_name);
        if (output.handle < 0) {
            output.partial_name.clear();
        }
    }
    if (output.handle < 0) {
        failure = "cannot create " + name + ": " + errno_text();
        close_if_open(output.folder_lock);
        return false;
    }
    return true;
}

bool sync_dump_output(DumpOutput& output, std::string& failure) {
    if (output.direct) {
        SystemError error = 0;
        const bool closed = close_file(output.handle, error);
        output.handle = INVALID_FILE_HANDLE;
        if (!closed) {
            failure = "cannot write " + quoted(output.name) + ": " + system_error_text(error);
        }
        return closed;
    }
    if (::fsync(output.handle) != 0) {
        failure = "cannot write " + quoted(output.name) + ": " + errno_text();
        return false;
    }
    return true;
}

bool name_dump_output(DumpOutput& output, std::string& failure) {
    if (output.direct) {
        return true;
    }
    const std::string name = quoted(output.name);
    if (output.partial_name.empty() &&
        !link_unnamed_file(output.handle, output.name + PARTIAL_SUFFIX, output.partial_name)) {
        failure = "cannot create " + name + ": " + errno_text();
        output.partial_name.clear();
        return false;
    }
    SystemError error = 0;
    const bool closed = close_file(output.handle, error);
    output.handle = INVALID_FILE_HANDLE;
    if (!closed) {
        failure = "cannot write " + name + ": " + system_error_text(error);
    }
    return closed;
}

bool move_dump_output(DumpOutput& output, std::string& failure) {
    if (output.direct) {
        return true;
    }
    if (::rename(output.partial_name.c_str(), output.name.c_str()) != 0) {
        failure = "cannot move the complete output onto " + quoted(output.name) + ": " + errno_text();
        return false;
    }
    output.partial_name.clear();
    const bool synced = sync_folder(output);
    if (!synced) {
        failure =
            quoted(output.name) + " is complete and in place, but its folder could not be flushed: " + errno_text();
    }
    close_if_open(output.folder_lock);
    return synced;
}

void remove_partial_output(DumpOutput& output) {
    if (!output.partial_name.empty()) {
        // Its own name, made new by this run in the folder it holds locked.
        (void)::unlink(output.partial_name.c_str());
        output.partial_name.clear();
    }
}

FileHandle create_scratch_file(const std::string& folder, SystemError& error) {
    // Read and written: it is written by its part and read when appended.
    int descriptor = open_unnamed_file(folder, O_RDWR);
    if (descriptor < 0 && no_unnamed_files(errno)) {
        std::string made;
        descriptor = create_named_file(folder + "/.wiki_filter_dump.scratch.", O_RDWR, made);
        if (descriptor >= 0) {
            (void)::unlink(made.c_str());  // made new just now: only the descriptor is needed
        }
    }
    if (descriptor < 0) {
        error = static_cast<SystemError>(errno);
        return INVALID_FILE_HANDLE;
    }
    return descriptor;
}

bool append_file(FileHandle to, FileHandle from, SystemError& error) {
    off_t offset = 0;
    for (;;) {
        const ssize_t copied = ::copy_file_range(from, &offset, to, nullptr, COPY_CHUNK, 0);
        if (copied == 0) {
            return true;
        }
        if (copied < 0 && errno == EINTR) {
            continue;
        }
        if (copied < 0) {
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
                error = static_cast<SystemError>(errno);
                return false;
            }
            // No copy by the kernel between these two (a pipe, another file
            // system): the rest goes through a buffer.
            return copy_through_buffer(to, from, offset, error);
        }
    }
}

}  // namespace wiki_filter
