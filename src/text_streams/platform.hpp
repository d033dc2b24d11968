// File: platform.hpp
//
// The platform layer: the few operating-system calls the filter needs (files,
// standard error, the system's error texts, what a failed write raises),
// behind one small interface, so that the rest of the program is the same on
// POSIX systems and on Windows. platform_posix.cpp and platform_win32.cpp
// implement it; the build compiles the one that fits the target.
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

// What hold_output_folder and hold_output_file found.
enum class OutputHold {
    held,         // this run holds it until it closes it
    unprotected,  // the file system keeps no locks (or the folder cannot be
                  // opened to be locked): the run goes ahead without one
    in_use,       // another run holds it; nothing may be written
    failed,       // the system failed; `error` says why
};

// hold_output_folder()
//
// Takes the run's lock before any output is opened, on something that exists
// already: so that a second run in the same folder fails at once, before it
// opens, makes or empties any file, and before it takes a byte from a pipe as
// input. POSIX: an exclusive, non-blocking advisory lock (flock) on the folder
// that holds `output_name`, kept in `lock` until it is closed; `in_use` means
// that anything else holds such a lock on the folder (another run, or
// flock(1)); a folder that cannot be opened for reading, or a file system
// without locks, leaves the run `unprotected`. Windows: nothing to take here
// (the output's share mode holds it), so `held`, with `lock` left invalid.
[[nodiscard]] OutputHold hold_output_folder(const char* output_name, FileHandle& lock, SystemError& error);

// Failures of the output that no system call reports, carried in a
// SystemError like the system's own codes, so that they travel the same way
// (write_all's `error`, TextOutput::error) to the one message that tells each
// (filter_driver.cpp). Each has bit 29 set, which Windows keeps for
// applications and no errno value reaches; the kind is in the top byte and,
// for OUTPUT_NOT_CREATED, the system's error in the low bytes.
inline constexpr SystemError OUTPUT_ERROR_KIND = 0xff00'0000;
inline constexpr SystemError OUTPUT_ERROR_CAUSE = 0x00ff'ffff;
// The output could not be emptied or named when it was published (at its
// first write, or at the end of a run that wrote nothing): OR'ed with the
// system's error, which says why ("File exists" for a name taken meanwhile).
inline constexpr SystemError OUTPUT_NOT_CREATED = 0x2100'0000;
// The output's name no longer names the file the run opened (moved away,
// removed, or another file or link put there), found before the run emptied
// or wrote it: nothing was emptied or written.
inline constexpr SystemError OUTPUT_MOVED_BEFORE_WRITE = 0x2200'0000;
// The same, found after the run wrote it, at its end (close_output_file).
inline constexpr SystemError OUTPUT_MOVED_AFTER_WRITE = 0x2300'0000;
// POSIX: the output's name leads through a symbolic link in a sticky,
// world-writable folder that is owned neither by the user running the
// program nor by the folder's owner (open_output_file).
inline constexpr SystemError OUTPUT_LINK_REFUSED = 0x2400'0000;

// The output between open_output_file() and its first write.
struct PendingOutput {
    // The handle the run writes to: the existing file's, or the new file's
    // (on Linux a file with no name yet, or, where the file system has no
    // unnamed files, a stand-in that the first write replaces by the file).
    FileHandle handle = INVALID_FILE_HANDLE;
    // A file that was there already, opened WITHOUT truncation: the caller
    // checks that it is not the input (same_file) and takes it
    // (hold_output_file) before the input's first read; it is emptied only
    // when it is published.
    bool existing = false;
};

// open_output_file()
//
// Opens the output for writing, in binary mode, before the input's first read,
// so that an output that cannot be written fails the run before it reads.
// An existing file (or pipe, or device) is opened as it is: nothing is
// created, emptied or removed. For a missing one nothing appears at its name
// yet (on Windows, nothing that outlives the run): on Linux the new file is
// made with no name (O_TMPFILE) in the folder it will have, and held
// (flock, as hold_output_file does); where the file system (or the kernel,
// or a system without /proc) cannot make and name such a file, a file of
// the run's own is made, held and removed again in that folder, so that a
// folder that takes no new file, or no lock, fails the run here all the
// same. On Windows the new file is made (CREATE_NEW) through a handle with
// DELETE access alone, the run's handle is reopened from it (ReOpenFile, so
// it shares deletion without asking for it), and the first marks the file
// at once to be deleted when the run's handles close; a failure of either
// step fails the run (a file that cannot be marked stays: the one failure
// that leaves a new file). On Windows every output is held from here on: it
// is opened with read sharing only, so that nobody else can write it (nor
// delete or rename an existing one) while the handle is open, and the open
// fails with a sharing violation while another program writes it.
//
// POSIX: a symbolic link at the name in a sticky, world-writable folder
// (/tmp) is followed only on the kernel's own rule (fs.protected_symlinks):
// when the user running the program or the folder's owner owns the link;
// otherwise the open fails with OUTPUT_LINK_REFUSED, as it does for every
// link the program follows itself towards a missing file.
//
// Until close_output_file or abandon_output_file, the platform layer keeps a
// record of the output, so that write_all can publish it at its first write.
[[nodiscard]] bool open_output_file(const char* name, PendingOutput& output, SystemError& error);

// Publishing, done by the first write_all() on the output's handle (or by
// close_output_file when the run wrote nothing):
//   - an existing output is checked to be still the file at its name
//     (same device and inode, or volume and file id), then emptied if it is
//     a regular file (devices and pipes are left alone, as opening them with
//     truncation would), then written;
//   - a new output is written first and given its name only after that write
//     succeeded (Linux: the unnamed file linked in, or the run's own file
//     renamed onto the name without replacing anything; Windows: its
//     deletion called off), so that a failed first write leaves no file.
// A name that something else took meanwhile is not touched: the publishing
// fails with OUTPUT_NOT_CREATED and "File exists". Every failure of the
// publishing is an OUTPUT_* error, or, for a failed first write, the
// write's own error; nothing is named or emptied after it.

// abandon_output_file()
//
// Closes an output that was never written, when the run stops before its
// first read. An existing file stays as it was; a new one goes with its
// handle (Linux: it never had a name; Windows: it was marked for deletion
// when it was made). Nothing is ever removed by name, as the name may have
// changed hands meanwhile.
void abandon_output_file(PendingOutput& output);

// close_output_file()
//
// Ends the run's output: publishes it if nothing was written (an empty input
// gives an empty output) unless a write failed before it was published (then
// a new output goes as abandon_output_file's does), checks that the output's
// name still names the file written (OUTPUT_MOVED_AFTER_WRITE otherwise),
// and closes the handle. Returns false with the first failure; a failed
// close can be the first sign of a lost write (on a network file system).
[[nodiscard]] bool close_output_file(FileHandle handle, SystemError& error);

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

// hold_output_file()
//
// Takes the opened output for this run, so that another run that writes the
// same file by another name (a link in another folder) fails at once instead
// of truncating it and writing over it. POSIX: an exclusive, non-blocking
// advisory lock (flock) on a regular file, released when the file is closed;
// `in_use` means that anything else holds such a lock on the file (another
// run, or flock(1)). Devices and pipes are not locked (they have nothing to
// truncate, and /dev/null is everyone's); a file on a file system that keeps
// no locks is `unprotected`. A new output is held by open_output_file itself.
// Windows: `open_output_file` has already taken it through its share mode,
// so this always returns `held`.
[[nodiscard]] OutputHold hold_output_file(FileHandle handle, SystemError& error);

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
