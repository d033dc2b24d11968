// File: platform_posix.cpp
//
// platform.hpp on POSIX systems: file descriptors, errno and strerror.

#include "text_streams/platform.hpp"
#include "text_streams/platform_posix_internal.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Inputs of many gigabytes: a 32-bit build needs 64-bit file offsets, or
// opening a file over 2 GiB fails with EOVERFLOW. The build defines
// _FILE_OFFSET_BITS=64 for that; this catches a build that does not.
static_assert(sizeof(off_t) >= 8, "build with -D_FILE_OFFSET_BITS=64 so that files over 2 GiB open");

namespace wiki_filter {
namespace {

// Largest count passed to one read or write: Linux moves at most about 2 GiB
// per call, and SSIZE_MAX bounds what the call can report.
constexpr std::size_t MAX_TRANSFER = 1u << 30;

// Symbolic links followed to find where a new output goes: as many as Linux
// follows in one path (a longer chain fails there with ELOOP).
constexpr int MAX_LINK_HOPS = 40;

}  // namespace

bool open_input_file(const char* name, FileHandle& handle, SystemError& error) {
    int descriptor = ::open(name, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        error = static_cast<SystemError>(errno);
        return false;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? EISDIR : static_cast<SystemError>(errno);
        ::close(descriptor);
        return false;
    }
    handle = descriptor;
    return true;
}

namespace {

// The folder part of `path`, as open() would take it: "." for a bare name.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where a new output called `name` gets its name: `name` itself, or, when it
// is a symbolic link to a missing file, that file, followed from link to link
// as open() would follow them (a link's relative target is read from the
// link's own folder). Reading links changes nothing: a name that is no link,
// or cannot be read, is where it ends.
std::string new_output_path(const char* name) {
    std::string path = name;
    for (int hops = 0; hops < MAX_LINK_HOPS; ++hops) {
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
            break;
        }
        const std::string link(target, static_cast<std::size_t>(length));
        const std::size_t slash = path.rfind('/');
        path = link.front() == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    }
    return path;
}

bool truncate_output_file(FileHandle handle, SystemError& error) {
    struct stat status {};
    if (::fstat(handle, &status) != 0) {
        error = static_cast<SystemError>(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        return true;  // devices and pipes have nothing to truncate
    }
    if (::ftruncate(handle, 0) != 0) {
        error = static_cast<SystemError>(errno);
        return false;
    }
    return true;
}

// Gives the unnamed file `handle` the name `path`, through /proc (which
// needs no privilege), or, where /proc is missing, through the descriptor
// itself (AT_EMPTY_PATH, which may need one). Fails with EEXIST when the name
// is taken, whatever took it.
bool link_unnamed_file(FileHandle handle, const std::string& path, SystemError& error, bool& no_proc) {
    const std::string by_proc = "/proc/self/fd/" + std::to_string(handle);
    if (::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    error = static_cast<SystemError>(errno);
    no_proc = error == ENOENT && ::access("/proc/self/fd", F_OK) != 0;
    if (no_proc && ::linkat(handle, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
        return true;
    }
    return false;
}

}  // namespace

OutputHold hold_output_folder(const char* output_name, FileHandle& lock, SystemError& error) {
    const int folder = ::open(folder_of(output_name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        // A folder that may be written but not read: it cannot be locked,
        // and making or opening the output will say whether it can be used.
        return OutputHold::unprotected;
    }
    for (;;) {
        if (::flock(folder, LOCK_EX | LOCK_NB) == 0) {
            lock = folder;
            return OutputHold::held;
        }
        if (errno != EINTR) {
            error = static_cast<SystemError>(errno);
            ::close(folder);
            return hold_after_lock_failure(error);
        }
    }
}

bool open_output_file(const char* name, PendingOutput& output, SystemError& error) {
    // Without O_CREAT, so that an existing name is opened as it always was
    // (a named pipe waits for its reader here) and a missing one stays missing.
    int descriptor = ::open(name, O_WRONLY | O_CLOEXEC);
    if (descriptor >= 0) {
        output.handle = descriptor;
        output.existing = true;
        return true;
    }
    if (errno != ENOENT) {
        error = static_cast<SystemError>(errno);
        return false;
    }
    output.existing = false;
    output.path = new_output_path(name);
#if defined(O_TMPFILE)
    descriptor = ::open(folder_of(output.path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (descriptor >= 0) {
        output.handle = descriptor;
        return true;
    }
    // A file system (or kernel) without unnamed files: the file is made by
    // name when it is published. Any other error is the one a create gives.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        error = static_cast<SystemError>(errno);
        return false;
    }
#endif
    return true;
}

bool publish_output_file(PendingOutput& output, SystemError& error) {
    if (output.existing) {
        return truncate_output_file(output.handle, error);
    }
    if (output.handle != INVALID_FILE_HANDLE) {
        bool no_proc = false;
        if (link_unnamed_file(output.handle, output.path, error, no_proc)) {
            return true;
        }
        if (!no_proc) {
            return false;
        }
        ::close(output.handle);  // it cannot be named: make one by name instead
        output.handle = INVALID_FILE_HANDLE;
    }
    const int descriptor = ::open(output.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        error = static_cast<SystemError>(errno);
        return false;
    }
    // Locked if it can be: a lock that cannot be taken leaves it unprotected,
    // as nothing that fails may stand between making it and the first write.
    (void)::flock(descriptor, LOCK_EX | LOCK_NB);
    output.handle = descriptor;
    return true;
}

void abandon_output_file(PendingOutput& output) {
    if (output.handle != INVALID_FILE_HANDLE) {
        (void)::close(output.handle);  // an unnamed file goes with it
        output.handle = INVALID_FILE_HANDLE;
    }
}

bool same_file(FileHandle first, FileHandle second, bool& same, SystemError& error) {
    struct stat first_status {};
    struct stat second_status {};
    if (::fstat(first, &first_status) != 0 || ::fstat(second, &second_status) != 0) {
        error = static_cast<SystemError>(errno);
        return false;
    }
    same = first_status.st_dev == second_status.st_dev && first_status.st_ino == second_status.st_ino;
    return true;
}

OutputHold hold_output_file(FileHandle handle, SystemError& error) {
    struct stat status {};
    if (::fstat(handle, &status) != 0) {
        error = static_cast<SystemError>(errno);
        return OutputHold::failed;
    }
    if (!S_ISREG(status.st_mode)) {
        return OutputHold::held;  // nothing to truncate, and a device may be everyone's
    }
    for (;;) {
        if (::flock(handle, LOCK_EX | LOCK_NB) == 0) {
            return OutputHold::held;
        }
        if (errno != EINTR) {
            error = static_cast<SystemError>(errno);
            return hold_after_lock_failure(error);
        }
    }
}

OutputHold hold_after_lock_failure(SystemError lock_error) {
    switch (lock_error) {
        case EWOULDBLOCK:
            return OutputHold::in_use;
        case ENOLCK:
        case EOPNOTSUPP:
        case EINVAL:
            // The file system keeps no locks: run unprotected, as every run
            // did before, rather than not at all.
            return OutputHold::unprotected;
        default:
            return OutputHold::failed;
    }
}

std::ptrdiff_t read_some(FileHandle handle, char* destination, std::size_t size, SystemError& error) {
    if (size > MAX_TRANSFER) {
        size = MAX_TRANSFER;
    }
    for (;;) {
        ssize_t got = ::read(handle, destination, size);
        if (got >= 0) {
            return got;
        }
        if (errno != EINTR) {
            error = static_cast<SystemError>(errno);
            return -1;
        }
    }
}

bool write_all(FileHandle handle, const char* bytes, std::size_t size, SystemError& error) {
    while (size > 0) {
        ssize_t written = ::write(handle, bytes, size > MAX_TRANSFER ? MAX_TRANSFER : size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = static_cast<SystemError>(errno);
            return false;
        }
        if (written == 0) {  // no progress and no error: treat as a full device
            error = ENOSPC;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool close_file(FileHandle handle, SystemError& error) {
    if (::close(handle) != 0 && errno != EINTR) {
        error = static_cast<SystemError>(errno);
        return false;
    }
    return true;
}

void report_failed_writes() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

std::string system_error_text(SystemError error) {
    return std::strerror(static_cast<int>(error));
}

void write_error_line(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    SystemError ignored = 0;
    (void)write_all(STDERR_FILENO, whole.data(), whole.size(), ignored);
}

}  // namespace wiki_filter
