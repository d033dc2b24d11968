// File: platform_files.hpp
//
// The few operating-system calls the filter needs, behind one small interface,
// so that the rest of the program is the same on POSIX systems and on Windows.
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

#if defined(_WIN32)
using FileHandle = void*;  // a Win32 HANDLE
#else
using FileHandle = int;  // a file descriptor
#endif

// The error code of the last failed call: errno on POSIX, GetLastError() on Windows.
using SystemError = std::uint32_t;

// open_input_file()
//
// Opens an existing file for reading. Refuses a directory (as the system's own
// "is a directory" error), so that the caller learns of it before touching any
// other file.
[[nodiscard]] bool open_input_file(const char* name, FileHandle& handle, SystemError& error);

// open_output_file()
//
// Opens a file for writing, creating it if it is missing, WITHOUT truncating
// it: the caller first checks that it is not the input file, then calls
// `truncate_output_file`.
[[nodiscard]] bool open_output_file(const char* name, FileHandle& handle, SystemError& error);

// same_file()
//
// True when both handles refer to the same file (a hard link, a symbolic link
// or the same name reached another way).
[[nodiscard]] bool same_file(FileHandle first, FileHandle second);

// truncate_output_file()
//
// Empties a regular file; leaves devices and pipes alone, as opening them with
// truncation would.
[[nodiscard]] bool truncate_output_file(FileHandle handle, SystemError& error);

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
// Returns false on the first error.
[[nodiscard]] bool write_all(FileHandle handle, const char* bytes, std::size_t size, SystemError& error);

// close_file()
//
// Closes the handle. For an output file a failure here can be the first sign
// of a lost write (for example on a network file system), so it is reported.
[[nodiscard]] bool close_file(FileHandle handle, SystemError& error);

// report_broken_pipes()
//
// Makes a write to a pipe whose reader has gone fail with an error (EPIPE)
// instead of ending the process silently by a signal, so that the failure is
// reported like any other write error. Nothing to do on Windows.
void report_broken_pipes();

// system_error_text()
//
// The system's own description of an error code, without a trailing newline
// or full stop.
[[nodiscard]] std::string system_error_text(SystemError error);
