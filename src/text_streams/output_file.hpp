// File: output_file.hpp
//
// The output's life, shared by both programs and written once: its lock,
// the new file that has no name until it is published (an unnamed file on
// Linux, a file of the run's own beside it where the file system has none,
// a file marked for deletion on Windows), its publishing, and the checks
// made at its name. Two ways to publish:
//   - a streamed output (wiki_filter): published by its first write, an
//     existing output emptied in place, a new one named without replacing
//     anything (open_output_file ... close_output_file);
//   - a whole output (wiki_filter_dump): written complete under no name of
//     its own (Windows: under one marked for deletion), flushed, moved onto
//     its name in one step, the folder flushed (open_whole_output ...
//     move_whole_output).
// The state of streamed outputs is output_file.cpp's; the system calls are
// the platform halves' (platform_posix.cpp, platform_win32.cpp).
//
// The run's own files, one convention for both programs: beside an output
// called NAME, ".NAME.<process id>.<n>" with the first n (from 0) that is
// free, made with O_EXCL (never a file or link that someone else put there),
// hidden and telling whose it is. A whole output without an unnamed file
// lives under such a name until it is moved onto NAME; a scratch file gets
// one for a moment.

#pragma once

#include <string>

#include "text_streams/platform.hpp"

namespace wiki_filter {

// What hold_output_name and hold_output_file found.
enum class OutputHold {
    held,         // this run holds it until it closes it
    unprotected,  // the file system keeps no locks (or the folder cannot be
                  // opened to be locked): the run goes ahead without one
    in_use,       // another run holds it; nothing may be written
    failed,       // the system failed; `error` says why
};

// hold_output_name()
//
// Takes the run's lock on its output's name before any output is opened, on
// something that exists already: so that a second run on the same output
// fails at once, before it opens, makes or empties any file, and before it
// takes a byte from a pipe as input, while runs on other outputs in the same
// folder go ahead. POSIX: the folder that holds `output_name` is opened and
// kept in `lock` until it is closed, which ends both of its locks:
//   - a shared, non-blocking advisory lock (flock) on the folder, so that
//     whoever holds the folder exclusively (flock(1), or a run of an earlier
//     version, which locked the folder) keeps every run out, and is kept out;
//   - the name's own claim: a read lock of the open folder (an open file
//     description's lock, F_OFD_SETLK) on one byte, at an offset below 2^62
//     made from the name's last part (FNV-1a: two names exclude each other
//     only if they meet there); the run then asks whether anyone else holds
//     a lock on that byte (F_OFD_GETLK), and if so it lets go and is
//     `in_use`. Of two runs that claim one name, the later to look sees the
//     other; two that look at the same moment may both be refused, never
//     both let in. A folder opens for reading only, so nobody takes a write
//     lock on it and these claims meet only each other; where flock is made
//     of such locks (the NFS client's), the other runs' shared folder locks
//     are in the way too, and runs in one folder exclude each other, as
//     every run did before (a consequence of the locks' rules, not tested
//     here).
// `in_use` means that anything else holds the folder or the name; a folder
// that cannot be opened for reading, or a file system without locks, leaves
// the run `unprotected`. Once held, the files of a run's own beside the
// name that no run holds (the leftovers of runs killed on it) are removed:
// the folder's listing is read once, linear in its entries. Windows: nothing
// to take here (the output's share mode holds it), so `held`, with `lock`
// left invalid.
[[nodiscard]] OutputHold hold_output_name(const char* output_name, FileHandle& lock, SystemError& error);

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

// Whole outputs: the output of wiki_filter_dump, which appears under its
// name only when it is complete. POSIX: It is written to a new file in the
// output's folder that has no name (O_TMPFILE), or, on a file system without
// unnamed files or without /proc, to a file of the run's own
// (".NAME.<pid>.<n>", held by flock so that the next run can tell it from a
// leftover). When the run has succeeded it is flushed (fsync), given its own
// name if it had none, moved onto its name in one step (a rename, which
// replaces an earlier file, or a symbolic link, at the name, but never goes
// into a folder of that name), and the folder is flushed so that the name
// lasts. Until then an earlier output stays as it was; a run that fails
// leaves nothing: an unnamed file goes with the process, however it ends,
// and a file of its own is removed (remove_whole_output_leftover), or, after
// a kill -9, by the next run on the same output (hold_output_name).
// Windows: the file of the run's own is made at once (CREATE_NEW) through a
// handle with DELETE access, which marks it to be deleted when the run's
// handles close, however the run ends; the run writes through a second
// handle reopened from it. Once flushed (FlushFileBuffers) the mark is
// cleared, and the file is moved onto its name through that first handle
// (FileRenameInfo, replacing an earlier file), never by a name that may have
// changed hands; a run stopped in between marks it again. The name is held
// by a named mutex of the session (Local\wiki_filter_dump:...) made from
// the folder's volume and file id and the name's last part in capitals
// (FNV-1a), which the system drops with the process however it ends; a
// folder that cannot be opened leaves the run unprotected. Only a run killed
// between the clearing and the move leaves its file, under its own name,
// where it blocks nothing. A folder has no flush to call.
struct WholeOutput {
    std::string name;      // as the user gave it
    OwnedHandle lock;      // hold_output_name's
    OwnedHandle handle;    // where the output is written
    bool direct = false;   // an existing device or pipe, written as it is
    std::string own_name;  // the run's own file, while it has one
    OwnedHandle deleting;  // Windows: the file's handle with DELETE access (its mark, its move)
};

// What failed, for the caller's message.
enum class WholeFailure {
    none,
    in_use,             // another run holds the name (cannot write)
    cannot_write,       // the output is a folder, a device does not open, a flush or a close fails
    cannot_create,      // the new file cannot be made, or given its own name
    cannot_move,        // the rename onto the name failed
    folder_not_synced,  // in place, but the folder's flush failed
};

// written_as_it_is()
//
// Whether `name` is an output written as it is: it exists and is no regular
// file and no folder (opening a named pipe then waits for a reader).
[[nodiscard]] bool written_as_it_is(const std::string& name);

// open_whole_output()
//
// An existing device or pipe is opened as it is (`direct`), with no lock
// (/dev/null is everyone's); a folder is refused (EISDIR). Otherwise takes
// the name (hold_output_name) and makes the new file; on failure what it
// made is gone again.
[[nodiscard]] WholeFailure open_whole_output(WholeOutput& output, SystemError& error);

// Publishing, in three steps, so that the caller can decide between the
// second and the third whether the run still goes on (a signal may have
// come): sync_whole_output flushes the complete output (a direct one is
// closed); name_whole_output gives an unnamed file its own name and closes
// it (nothing is at the output's name yet); move_whole_output moves it onto
// the name and flushes the folder, then lets the name go. Each step's
// failure leaves an earlier file at the name as it was (but the folder's).
[[nodiscard]] WholeFailure sync_whole_output(WholeOutput& output, SystemError& error);
[[nodiscard]] WholeFailure name_whole_output(WholeOutput& output, SystemError& error);
[[nodiscard]] WholeFailure move_whole_output(WholeOutput& output, SystemError& error);

// remove_whole_output_leftover()
//
// Removes the run's own file, if it has one, by the name it made new in the
// folder whose name it holds. Closes nothing, so that it may be called while
// other threads still write (the run ends at once after it); an unnamed file
// goes with the process.
void remove_whole_output_leftover(WholeOutput& output);

// create_scratch_file()
//
// A new file, read and written, with no name (or none left: a file of the
// run's own, ".wiki_filter_dump.scratch.<pid>.<n>", removed at once) in
// `folder`, for a part's records until they are appended to the output.
// INVALID_FILE_HANDLE on failure. Windows: the same name, opened with no
// sharing and deleted when its handle closes (FILE_FLAG_DELETE_ON_CLOSE).
[[nodiscard]] FileHandle create_scratch_file(const std::string& folder, SystemError& error);

// append_file()
//
// Appends the whole of `from` (from its first byte) to `to`, by the kernel's
// copy where it can, else through a buffer (Windows: always). False on an
// error.
[[nodiscard]] bool append_file(FileHandle to, FileHandle from, SystemError& error);

// folder_of()
//
// The folder a path names a file in, as open() would take it: "." for a
// bare name, "/" for a name in the root. Windows takes '\' as well as '/',
// and a drive: "C:" for "C:a.txt", "C:\" for "C:\a.txt".
//   EXPECT_EQ(folder_of("out/a.txt"), "out");
[[nodiscard]] std::string folder_of(const std::string& path);

}  // namespace wiki_filter
