// File: platform_posix.cpp
//
// platform.hpp on POSIX systems: file descriptors, errno and strerror.

#include "text_streams/platform.hpp"
#include "text_streams/platform_posix_internal.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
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

bool open_output_file(const char* name, FileHandle& handle, bool& created, SystemError& error) {
    // O_EXCL tells whether this open makes the file. A name that exists
    // (a file, a link, even one to a missing file) is opened as it always
    // was, and counts as not made here.
    int descriptor = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    created = descriptor >= 0;
    if (descriptor < 0 && errno == EEXIST) {
        descriptor = ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    }
    if (descriptor < 0) {
        error = static_cast<SystemError>(errno);
        return false;
    }
    handle = descriptor;
    return true;
}

void discard_created_output(FileHandle handle, const char* name) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(handle, &opened) == 0 && ::stat(name, &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
        (void)::unlink(name);
    }
    (void)::close(handle);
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
            // A run that created the file removes it, lock held, when it
            // fails before its first write: a file with no name left is
            // that run's, and nothing written to it would be seen.
            if (::fstat(handle, &status) == 0 && status.st_nlink == 0) {
                return OutputHold::in_use;
            }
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
