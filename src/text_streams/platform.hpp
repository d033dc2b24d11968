// File: platform.hpp
//
// The platform layer: the few operating-system calls the filter needs (files,
// standard error, the system's error texts, what a failed write raises),
// behind one small interface, so that the rest of the program is the same on
// POSIX systems and on Windows. platform_posix.cpp and platform_win32.cpp
// implement it; the build compiles the one that fits the target. The
// output's life (output_file.hpp) is part of the layer.
//
// Every file is opened in binary mode: the byte rules of the two files are
// applied by the text streams themselves, never by the system or the C runtime.
//
// Each call that can fail returns false (or a negative count) and stores the
// system's error code, taken at the failing call, in `error`; turn it into a
// message with `system_error_text`.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wiki_filter {

#if defined(_WIN32)
// A Win32 HANDLE, held as an integer so that this header needs no <windows.h>
// and the invalid value below is a plain constant.
using FileHandle = std::intptr_t;
#else
using FileHandle = int;  // a file descriptor
#endif

// A handle that refers to no file: -1 is both INVALID_HANDLE_VALUE and no
// file descriptor. Streams start with it, so that a stream nobody opened can
// never read standard input or write standard output by accident.
inline constexpr FileHandle INVALID_FILE_HANDLE = -1;

// The error code of the last failed call: errno on POSIX, GetLastError() on Windows.
using SystemError = std::uint32_t;

// open_input_file()
//
// Opens an existing file for reading. Refuses a directory (as the system's own
// "is a directory" error, or "access denied" on Windows), so that the caller
// learns of it before touching any other file. Others may go on reading and
// writing the file meanwhile.
[[nodiscard]] bool open_input_file(const char* name, FileHandle& handle, SystemError& error);

// same_file()
//
// Finds out whether both handles refer to the same file (a hard link, a
// symbolic link or the same name reached another way) and stores the answer
// in `same`. Returns false, with the system's error, when the identity of
// either file cannot be learned: the caller must then refuse to truncate
// rather than guess. Windows compares the volume serial number and the
// 128-bit file id, and falls back to the 64-bit file index where the file
// system has no 128-bit ids; POSIX compares device and inode numbers.
[[nodiscard]] bool same_file(FileHandle first, FileHandle second, bool& same, SystemError& error);

// read_some()
//
// Reads at most `size` bytes into `destination`, returning as soon as some are
// available (a pipe that is still being written is served as its data comes).
// Returns the count read, 0 at the end of the file, or -1 on an error.
// Interrupted calls are retried.
[[nodiscard]] std::ptrdiff_t read_some(FileHandle handle, char* destination, std::size_t size, SystemError& error);

// write_all()
//
// Writes all `size` bytes, looping over short writes and interrupted calls.
// Returns false on the first error. The first write to an output that
// open_output_file opened publishes it (see above), with the write.
[[nodiscard]] bool write_all(FileHandle handle, const char* bytes, std::size_t size, SystemError& error);

// close_file()
//
// Closes the handle. For an output file a failure here can be the first sign
// of a lost write (for example on a network file system), so it is reported.
[[nodiscard]] bool close_file(FileHandle handle, SystemError& error);

// OwnedHandle
//
// The owner of an open handle: move-only, it closes the handle when it is
// destroyed or reset (quietly: a close whose failure matters goes through
// close(), which reports it), so that no way out of a function leaks one.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(FileHandle handle) : handle_(handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    [[nodiscard]] FileHandle get() const { return handle_; }
    [[nodiscard]] bool is_open() const { return handle_ != INVALID_FILE_HANDLE; }
    // Gives the handle up without closing it.
    [[nodiscard]] FileHandle release() {
        const FileHandle handle = handle_;
        handle_ = INVALID_FILE_HANDLE;
        return handle;
    }
    // Closes the handle held, if any, ignoring a failure; holds `handle` then.
    void reset(FileHandle handle = INVALID_FILE_HANDLE) {
        if (handle_ != INVALID_FILE_HANDLE) {
            SystemError ignored = 0;
            (void)close_file(handle_, ignored);
        }
        handle_ = handle;
    }
    // Closes the handle held, if any; false with the system's error when
    // the close fails (for an output, perhaps the first sign of a lost write).
    [[nodiscard]] bool close(SystemError& error) {
        return handle_ == INVALID_FILE_HANDLE || close_file(release(), error);
    }

private:
    FileHandle handle_ = INVALID_FILE_HANDLE;
};

// report_failed_writes()
//
// Makes every write that fails return an error instead of ending the process
// silently by a signal, so that it is reported like any other failed write:
// a pipe whose reader has gone (SIGPIPE, then EPIPE "Broken pipe") and a file
// that would grow past the file size limit, `ulimit -f` (SIGXFSZ, then EFBIG
// "File too large"). Nothing to do on Windows, which raises no signal there.
void report_failed_writes();

// system_error_text()
//
// The system's own description of an error code, without a trailing newline
// or full stop. On Windows it is FormatMessageW's text in the user's language,
// as UTF-8; on POSIX it is strerror's (the program never leaves the C locale,
// so this is English).
//   EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");  // glibc
[[nodiscard]] std::string system_error_text(SystemError error);

// write_error_line()
//
// Writes one line of text (UTF-8 on Windows, without its line end) and the
// system's line end to standard error, in one piece: "\n" on POSIX, "\r\n" on
// Windows. On a Windows console the line is written as UTF-16 with
// WriteConsoleW, so that any language shows as it should whatever the
// console's code page; a redirected standard error (a file or a pipe) gets
// UTF-8 bytes. Failures are ignored: there is nowhere left to report them.
void write_error_line(std::string_view line);

}  // namespace wiki_filter

// The output's life, which both programs share, is declared apart; it needs
// the types above, and every user of the layer sees it.
#include "text_streams/output_file.hpp"
