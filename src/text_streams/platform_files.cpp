// File: platform_files.cpp
//
// POSIX and Windows implementations of platform_files.hpp. This is the only
// file of the program that knows which system it runs on.

#include "text_streams/platform_files.hpp"

#if defined(_WIN32)

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <climits>

// The handle and the error are alternatives: success stores only `handle`, failure stores only
// `error` and leaves the caller's handle as it was. The other functions that open files here keep
// the same rule.
bool open_input_file(const char* name, FileHandle& handle, SystemError& error) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened at all,
    // which gives the "access denied" that Windows reports for it.
    HANDLE opened = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    handle = opened;
    return true;
}

bool open_output_file(const char* name, FileHandle& handle, SystemError& error) {
    // OPEN_ALWAYS creates a missing file and opens an existing one with its bytes intact;
    // CREATE_ALWAYS would empty it before the caller could compare it with the input. Sharing
    // reads lets this open succeed even when the name is the input already open for reading, so
    // that same_file can tell the two are one.
    HANDLE opened = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    handle = opened;
    return true;
}

bool same_file(FileHandle first, FileHandle second) {
    BY_HANDLE_FILE_INFORMATION first_info;
    BY_HANDLE_FILE_INFORMATION second_info;
    if (!GetFileInformationByHandle(first, &first_info) || !GetFileInformationByHandle(second, &second_info)) {
        return false;
    }
    // A file index is unique only within its volume, so the serial number has to match as well as
    // both 32-bit halves of the index.
    return first_info.dwVolumeSerialNumber == second_info.dwVolumeSerialNumber &&
           first_info.nFileIndexHigh == second_info.nFileIndexHigh &&
           first_info.nFileIndexLow == second_info.nFileIndexLow;
}

bool truncate_output_file(FileHandle handle, SystemError& error) {
    // Pipes and consoles have no end to set, so they count as success without a call.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        return true;
    }
    // SetEndOfFile cuts at the current position, so this has to run before the first write: after
    // 100 bytes written it would keep those 100.
    if (!SetEndOfFile(handle)) {  // the handle is still at offset 0
        error = GetLastError();
        return false;
    }
    return true;
}

std::ptrdiff_t read_some(FileHandle handle, char* destination, std::size_t size, SystemError& error) {
    // ReadFile takes a 32-bit count. Without the limit a request of exactly 4 GiB would be cast to
    // 0, and the resulting count of 0 would look like the end of the file.
    DWORD wanted = size > INT_MAX ? INT_MAX : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(handle, destination, wanted, &got, nullptr)) {
        DWORD failure = GetLastError();
        if (failure == ERROR_BROKEN_PIPE || failure == ERROR_HANDLE_EOF) {
            return 0;  // the writer of a pipe has gone: the end of the input
        }
        error = failure;
        return -1;
    }
    return static_cast<std::ptrdiff_t>(got);
}

bool write_all(FileHandle handle, const char* bytes, std::size_t size, SystemError& error) {
    while (size > 0) {
        // A larger buffer goes out in several rounds: 5 GiB takes two of 2147483647 bytes and a
        // last one of 1073741826.
        DWORD wanted = size > INT_MAX ? INT_MAX : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(handle, bytes, wanted, &written, nullptr)) {
            error = GetLastError();
            return false;
        }
        // A successful call that moved nothing would repeat forever; it sets no error code, so one
        // is supplied here.
        if (written == 0) {
            error = ERROR_DISK_FULL;
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

bool close_file(FileHandle handle, SystemError& error) {
    if (!CloseHandle(handle)) {
        error = GetLastError();
        return false;
    }
    return true;
}

void report_broken_pipes() {}

std::string system_error_text(SystemError error) {
    char* text = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer in `text`, hence the
    // cast of its address, and LocalFree must release it. IGNORE_INSERTS leaves placeholders such
    // as %1 as they are, since no arguments are passed. On failure the length is 0, `text` stays
    // null, and the number itself becomes the message.
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = length > 0 ? std::string(text, length) : "system error " + std::to_string(error);
    LocalFree(text);
    // System messages usually end in a full stop and a line break: "Access is denied.\r\n" loses
    // three characters.
    while (!result.empty() &&
           (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' || result.back() == '.')) {
        result.pop_back();
    }
    return result;
}

#else  // POSIX

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Largest count passed to one read or write: Linux moves at most about 2 GiB
// per call, and SSIZE_MAX bounds what the call can report.
constexpr std::size_t MAX_TRANSFER = 1u << 30;

}  // namespace

bool open_input_file(const char* name, FileHandle& handle, SystemError& error) {
    // Opening a directory with O_RDONLY succeeds, so the type has to be checked afterwards on the
    // descriptor.
    int descriptor = ::open(name, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        error = static_cast<SystemError>(errno);
        return false;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        // `status` starts zeroed, so after a failed fstat it is no directory and errno is used.
        // The code is saved before close, which may change errno.
        error = S_ISDIR(status.st_mode) ? EISDIR : static_cast<SystemError>(errno);
        ::close(descriptor);
        return false;
    }
    handle = descriptor;
    return true;
}

bool open_output_file(const char* name, FileHandle& handle, SystemError& error) {
    // No O_TRUNC, so existing contents survive until truncate_output_file. The mode 0666 is
    // narrowed by the process's umask.
    int descriptor = ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        error = static_cast<SystemError>(errno);
        return false;
    }
    handle = descriptor;
    return true;
}

bool same_file(FileHandle first, FileHandle second) {
    struct stat first_status {};
    struct stat second_status {};
    if (::fstat(first, &first_status) != 0 || ::fstat(second, &second_status) != 0) {
        return false;
    }
    // Inode numbers repeat across file systems, so the device must match too.
    return first_status.st_dev == second_status.st_dev && first_status.st_ino == second_status.st_ino;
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
    // ftruncate leaves the file offset alone; it is still 0 when no write came before, so output
    // then starts at the beginning.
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
        // EINTR means a signal arrived before any byte was read, so repeating the same call loses
        // nothing.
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
        // A short write is no error: if 300 of 1000 bytes went out, the next round starts at byte
        // 300 with 700 left.
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool close_file(FileHandle handle, SystemError& error) {
    // EINTR counts as closed: Linux has released the descriptor by then, and a second close could
    // hit a file that has since been given the same number.
    if (::close(handle) != 0 && errno != EINTR) {
        error = static_cast<SystemError>(errno);
        return false;
    }
    return true;
}

void report_broken_pipes() {
    // The setting covers the whole process, so it needs to be made before the first write that
    // could meet a closed pipe.
    std::signal(SIGPIPE, SIG_IGN);
}

std::string system_error_text(SystemError error) {
    // The returned string is a copy, so a later strerror call cannot change it.
    return std::strerror(static_cast<int>(error));
}

#endif
