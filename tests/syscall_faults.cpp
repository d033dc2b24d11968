// syscall_faults: a library that the end-to-end tests preload into the
// program (LD_PRELOAD) to make its system calls on files misbehave as a real
// system may: reads and writes that move fewer bytes than asked, calls
// interrupted by a signal, a disk that fills up, a device that fails, a close
// that reports a lost write, a flush to the disk that fails, a file system
// that keeps no locks, one that has no unnamed files (O_TMPFILE) or cannot
// rename without replacing, a system without /proc. It stands between the
// program and the C library's read(), write(), close(), fsync(), flock(),
// fstat(), open(), renameat2(), linkat() and access(), and acts on files
// only (descriptors above 2), never on standard input, output or error.
//
// What it does is read once from the environment variables
// WIKI_FILTER_FORCED_FAULTS and then WIKI_FILTER_FAULTS (a later item
// overrides an earlier one), each a comma-separated list of these (all of
// them off when not given). The first is for faults that hold for a whole
// test run, such as the fallback of file systems without unnamed files,
// which ctest forces on every program an end-to-end test starts; a hook's
// command keeps it, while it runs without WIKI_FILTER_FAULTS.
//   read_size=N         each read moves at most N bytes
//   write_size=N        each write moves at most N bytes
//   interrupt=1         every other read and write fails with EINTR, having
//                       moved nothing (the first is interrupted, its retry
//                       goes through)
//   read_error=B:NAME   reads deliver B bytes in all, the last of them in a
//                       short read; every read after fails with the error
//                       NAME (EIO, ...); read_error=0:EIO fails the first
//   write_error=B:NAME  writes take B bytes in all, the last of them in a
//                       short write, as a disk that fills up does; every
//                       write after fails with NAME (ENOSPC, EIO, ...)
//   close_error=NAME    closing a file open for writing closes it, and then
//                       fails with NAME
//   flock_error=NAME    every flock() fails with NAME (ENOLCK, EOPNOTSUPP:
//                       a file system without locks)
//   fsync_error=NAME    fsync() of a file open for writing (the output)
//                       fails with NAME (EIO: the disk lost what it was
//                       given); folders are flushed
//   folder_fsync_error=NAME
//                       fsync() of a folder fails with NAME (EIO, ...);
//                       files are flushed
//   count_writes=PATH   counts the write() calls on files and, when the
//                       program exits, writes the count and a line feed to
//                       PATH, so that a test can hold the program to one
//                       write call per output line (the program writes to no
//                       other file; to count them, no other fault is needed)
//   output_flock_error=NAME
//                       flock() of a file open for writing (the output)
//                       fails with NAME (ENOMEM, ...); other locks are taken
//   output_fstat_error=NAME
//                       fstat() of a file open for writing fails with NAME
//   tmpfile_error=NAME  open() of an unnamed file (O_TMPFILE) fails with
//                       NAME: EOPNOTSUPP, EISDIR or EINVAL as where there
//                       are none, or another error (EACCES, EDQUOT)
//   rename_error=NAME   renameat2() fails with NAME (EINVAL: a file system
//                       that cannot rename without replacing)
//   link_error=NAME     linkat() fails with NAME (ENOSPC, ...)
//   no_proc=1           access() and linkat() of /proc/self/fd and what lies
//                       in it fail with ENOENT, as on a system without /proc
//   hook_at=MOMENT      runs the shell command in WIKI_FILTER_FAULT_HOOK once,
//                       in the program's working directory, the first time
//                       MOMENT comes: read (just before the first read of a
//                       file), read_error (just before a read that
//                       read_error fails returns), end (just before a read
//                       that finds the end of a file returns), flock (just
//                       before the first flock()) or tmpfile (just before the
//                       first open() of an unnamed file); the command runs
//                       without this library (unless it preloads it again)
// A list it cannot read makes every call it stands in for fail with EINVAL
// and says why on standard error, so that a test with a mistake in it fails.
// Example: WIKI_FILTER_FAULTS=write_size=1000,write_error=5000:ENOSPC

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {

struct Faults {
    std::size_t read_size = SIZE_MAX;
    std::size_t write_size = SIZE_MAX;
    bool interrupt = false;
    std::size_t read_error_after = SIZE_MAX;
    int read_error = 0;
    std::size_t write_error_after = SIZE_MAX;
    int write_error = 0;
    int close_error = 0;
    int flock_error = 0;
    int fsync_error = 0;
    int folder_fsync_error = 0;
    std::string count_writes;  // where the count of write calls goes, or ""
    int output_flock_error = 0;
    int output_fstat_error = 0;
    int tmpfile_error = 0;
    int rename_error = 0;
    int link_error = 0;
    bool no_proc = false;
    const char* hook_at = "";
    bool valid = true;
};

// The state of the run: what was moved so far, and the calls made.
std::size_t bytes_read = 0;
std::size_t bytes_written = 0;
std::uint64_t calls = 0;
// The write() calls on files, for count_writes.
std::uint64_t write_calls = 0;

int error_by_name(std::string_view name) {
    static const struct {
        std::string_view name;
        int error;
    } known[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},         {"EFBIG", EFBIG},
                 {"EPIPE", EPIPE},   {"ENOLCK", ENOLCK}, {"EOPNOTSUPP", EOPNOTSUPP}, {"ENOMEM", ENOMEM},
                 {"EISDIR", EISDIR}, {"EINVAL", EINVAL}, {"EACCES", EACCES},         {"EPERM", EPERM},
                 {"ENOSYS", ENOSYS}};
    for (const auto& entry : known) {
        if (entry.name == name) {
            return entry.error;
        }
    }
    return 0;
}

bool parse_count(std::string_view text, std::size_t& count) {
    if (text.empty() || text.size() > 18) {
        return false;
    }
    count = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9') {
            return false;
        }
        count = count * 10 + static_cast<std::size_t>(digit - '0');
    }
    return true;
}

// "B:NAME" into a count and an error.
bool parse_error_after(std::string_view text, std::size_t& after, int& error) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || !parse_count(text.substr(0, colon), after)) {
        return false;
    }
    error = error_by_name(text.substr(colon + 1));
    return error != 0;
}

bool parse_item(std::string_view item, Faults& faults) {
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
        return false;
    }
    const std::string_view name = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    if (name == "read_size") {
        return parse_count(value, faults.read_size) && faults.read_size > 0;
    }
    if (name == "write_size") {
        return parse_count(value, faults.write_size) && faults.write_size > 0;
    }
    if (name == "interrupt") {
        faults.interrupt = value == "1";
        return value == "1" || value == "0";
    }
    if (name == "read_error") {
        return parse_error_after(value, faults.read_error_after, faults.read_error);
    }
    if (name == "write_error") {
        return parse_error_after(value, faults.write_error_after, faults.write_error);
    }
    if (name == "close_error") {
        faults.close_error = error_by_name(value);
        return faults.close_error != 0;
    }
    if (name == "count_writes") {
        faults.count_writes = std::string(value);
        return !value.empty();
    }
    if (name == "flock_error") {
        faults.flock_error = error_by_name(value);
        return faults.flock_error != 0;
    }
    if (name == "output_flock_error") {
        faults.output_flock_error = error_by_name(value);
        return faults.output_flock_error != 0;
    }
    if (name == "output_fstat_error") {
        faults.output_fstat_error = error_by_name(value);
        return faults.output_fstat_error != 0;
    }
    for (auto [item_name, error] :
         {std::pair{"tmpfile_error", &faults.tmpfile_error}, std::pair{"rename_error", &faults.rename_error},
          std::pair{"link_error", &faults.link_error}, std::pair{"fsync_error", &faults.fsync_error},
          std::pair{"folder_fsync_error", &faults.folder_fsync_error}}) {
        if (name == item_name) {
            *error = error_by_name(value);
            return *error != 0;
        }
    }
    if (name == "no_proc") {
        faults.no_proc = value == "1";
        return value == "1" || value == "0";
    }
    if (name == "hook_at") {
        for (const char* moment : {"read", "read_error", "end", "flock", "tmpfile"}) {
            if (value == moment) {
                faults.hook_at = moment;
                return true;
            }
        }
        return false;
    }
    return false;
}

// Reads the list in the environment variable `variable` into `faults`;
// false, having said why, when it cannot.
bool read_list(const char* variable, Faults& faults) {
    const char* text = std::getenv(variable);
    std::string_view rest = text != nullptr ? text : "";
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        if (!parse_item(item, faults)) {
            const std::string message =
                "syscall_faults: cannot read \"" + std::string(item) + "\" in " + variable + "\n";
            (void)!::write(STDERR_FILENO, message.data(), message.size());
            return false;
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return true;
}

Faults read_faults() {
    Faults faults;
    faults.valid = read_list("WIKI_FILTER_FORCED_FAULTS", faults) && read_list("WIKI_FILTER_FAULTS", faults);
    return faults;
}

// Never destroyed, so that report_write_calls() can still read it when the
// program exits.
const Faults& faults() {
    static const Faults& configured = *new Faults(read_faults());
    return configured;
}

template <typename Function>
Function next_function(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using ReadFunction = ssize_t (*)(int, void*, std::size_t);
using WriteFunction = ssize_t (*)(int, const void*, std::size_t);
using CloseFunction = int (*)(int);
using FlockFunction = int (*)(int, int);
using FsyncFunction = int (*)(int);
using FstatFunction = int (*)(int, void*);
using OpenFunction = int (*)(const char*, int, ...);
using RenameatFunction = int (*)(int, const char*, int, const char*, unsigned int);
using LinkatFunction = int (*)(int, const char*, int, const char*, int);
using AccessFunction = int (*)(const char*, int);

// Whether this call on a file is one that `interrupt` fails: every other one.
bool interrupted() {
    return faults().interrupt && ++calls % 2 == 1;
}

ssize_t fail_with(int error) {
    errno = error;
    return -1;
}

// Writes the count of write calls to the file that count_writes names, as
// the program exits (after its own exit handlers, so its last write is in),
// through the C library's own calls, which count nothing.
[[gnu::destructor]] void report_write_calls() {
    const Faults& f = faults();
    if (f.count_writes.empty()) {
        return;
    }
    const std::string count = std::to_string(write_calls) + "\n";
    const int file = ::open(f.count_writes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
        return;
    }
    (void)!next_function<WriteFunction>("write")(file, count.data(), count.size());
    (void)next_function<CloseFunction>("close")(file);
}

// Whether `descriptor` is open for writing: the output, never the input.
bool open_for_writing(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

// Runs the hook if `moment` is its moment and it has not run yet. The
// command runs without this library and without the faults, so that it can
// start the program again with faults of its own.
void run_hook(std::string_view moment) {
    static bool ran = false;
    if (ran || moment != faults().hook_at) {
        return;
    }
    ran = true;
    const char* command = std::getenv("WIKI_FILTER_FAULT_HOOK");
    const std::string copy = command != nullptr ? command : "";
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("WIKI_FILTER_FAULTS");
    ::unsetenv("WIKI_FILTER_FAULT_HOOK");
    if (!copy.empty()) {
        (void)!std::system(copy.c_str());
    }
}

// fstat() and, where off_t has two sizes, fstat64(): which of them the
// program calls depends on its build, and neither touches the status.
int fstat_with_faults(const char* name, int descriptor, void* status) {
    const FstatFunction next = next_function<FstatFunction>(name);
    const Faults& f = faults();
    if (descriptor > STDERR_FILENO && f.output_fstat_error != 0 && open_for_writing(descriptor)) {
        return static_cast<int>(fail_with(f.output_fstat_error));
    }
    return next(descriptor, status);
}

// open() and, where off_t has two sizes, open64(): which of them the program
// calls depends on its build. The mode is passed on only where there is one.
int open_with_faults(const char* symbol, const char* name, int flags, mode_t mode) {
    const OpenFunction next = next_function<OpenFunction>(symbol);
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        run_hook("tmpfile");
        const Faults& f = faults();
        if (!f.valid) {
            return static_cast<int>(fail_with(EINVAL));
        }
        if (f.tmpfile_error != 0) {
            return static_cast<int>(fail_with(f.tmpfile_error));
        }
    }
    return next(name, flags, mode);
}

// Whether `name` lies under /proc/self/fd, which no_proc hides.
bool is_in_proc(std::string_view name) {
    return name.substr(0, 13) == "/proc/self/fd";
}

mode_t mode_of(int flags, va_list arguments) {
    const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return has_mode ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" {

ssize_t read(int descriptor, void* destination, std::size_t size) {
    static const ReadFunction next = next_function<ReadFunction>("read");
    if (descriptor <= STDERR_FILENO) {
        return next(descriptor, destination, size);
    }
    const Faults& f = faults();
    if (!f.valid) {
        return fail_with(EINVAL);
    }
    run_hook("read");
    if (interrupted()) {
        return fail_with(EINTR);
    }
    if (bytes_read >= f.read_error_after) {
        run_hook("read_error");
        return fail_with(f.read_error);
    }
    std::size_t asked = size < f.read_size ? size : f.read_size;
    if (asked > f.read_error_after - bytes_read) {
        asked = f.read_error_after - bytes_read;
    }
    const ssize_t got = next(descriptor, destination, asked);
    if (got > 0) {
        bytes_read += static_cast<std::size_t>(got);
    } else if (got == 0 && asked > 0) {
        run_hook("end");
    }
    return got;
}

ssize_t write(int descriptor, const void* bytes, std::size_t size) {
    static const WriteFunction next = next_function<WriteFunction>("write");
    if (descriptor <= STDERR_FILENO) {
        return next(descriptor, bytes, size);
    }
    const Faults& f = faults();
    ++write_calls;
    if (!f.valid) {
        return fail_with(EINVAL);
    }
    if (interrupted()) {
        return fail_with(EINTR);
    }
    if (size > 0 && bytes_written >= f.write_error_after) {
        return fail_with(f.write_error);
    }
    std::size_t taken = size < f.write_size ? size : f.write_size;
    if (taken > f.write_error_after - bytes_written) {
        taken = f.write_error_after - bytes_written;
    }
    const ssize_t written = next(descriptor, bytes, taken);
    if (written > 0) {
        bytes_written += static_cast<std::size_t>(written);
    }
    return written;
}

int close(int descriptor) {
    static const CloseFunction next = next_function<CloseFunction>("close");
    const Faults& f = faults();
    if (descriptor <= STDERR_FILENO || f.close_error == 0) {
        return next(descriptor);
    }
    const bool for_writing = open_for_writing(descriptor);
    const int closed = next(descriptor);
    if (closed != 0 || !for_writing) {
        return closed;
    }
    errno = f.close_error;
    return -1;
}

// A folder is told from a file by its status; a file open for writing is
// the output, whatever else the program flushes.
int fsync(int descriptor) {
    static const FsyncFunction next = next_function<FsyncFunction>("fsync");
    const Faults& f = faults();
    if (descriptor <= STDERR_FILENO) {
        return next(descriptor);
    }
    if (!f.valid) {
        return static_cast<int>(fail_with(EINVAL));
    }
    struct stat status {};
    const bool folder = ::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode);
    if (folder && f.folder_fsync_error != 0) {
        return static_cast<int>(fail_with(f.folder_fsync_error));
    }
    if (!folder && f.fsync_error != 0 && open_for_writing(descriptor)) {
        return static_cast<int>(fail_with(f.fsync_error));
    }
    return next(descriptor);
}

// The function's name is also that of the lock description of <fcntl.h>.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
int flock(int descriptor, int operation) {
    static const FlockFunction next = next_function<FlockFunction>("flock");
    const Faults& f = faults();
    if (descriptor > STDERR_FILENO) {
        run_hook("flock");
    }
    if (descriptor > STDERR_FILENO && f.output_flock_error != 0 && open_for_writing(descriptor)) {
        errno = f.output_flock_error;
        return -1;
    }
    if (descriptor <= STDERR_FILENO || f.flock_error == 0) {
        return next(descriptor, operation);
    }
    errno = f.flock_error;
    return -1;
}
#pragma GCC diagnostic pop

int open_in_library(const char* name, int flags, ...) __asm__("open");
int open64_in_library(const char* name, int flags, ...) __asm__("open64");
int open_in_library(const char* name, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return open_with_faults("open", name, flags, mode);
}
int open64_in_library(const char* name, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return open_with_faults("open64", name, flags, mode);
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) noexcept {
    static const RenameatFunction next = next_function<RenameatFunction>("renameat2");
    const Faults& f = faults();
    if (!f.valid || f.rename_error != 0) {
        return static_cast<int>(fail_with(f.valid ? f.rename_error : EINVAL));
    }
    return next(from_folder, from, to_folder, to, flags);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) noexcept {
    static const LinkatFunction next = next_function<LinkatFunction>("linkat");
    const Faults& f = faults();
    if (!f.valid || f.link_error != 0) {
        return static_cast<int>(fail_with(f.valid ? f.link_error : EINVAL));
    }
    if (f.no_proc && is_in_proc(from)) {
        return static_cast<int>(fail_with(ENOENT));
    }
    return next(from_folder, from, to_folder, to, flags);
}

int access(const char* name, int mode) noexcept {
    static const AccessFunction next = next_function<AccessFunction>("access");
    if (faults().no_proc && is_in_proc(name)) {
        return static_cast<int>(fail_with(ENOENT));
    }
    return next(name, mode);
}

// Under their C library names; declared here with untyped status pointers,
// as the headers give them types that differ by build.
int fstat_in_library(int descriptor, void* status) __asm__("fstat");
int fstat64_in_library(int descriptor, void* status) __asm__("fstat64");
int fstat_in_library(int descriptor, void* status) {
    return fstat_with_faults("fstat", descriptor, status);
}
int fstat64_in_library(int descriptor, void* status) {
    return fstat_with_faults("fstat64", descriptor, status);
}

}  // extern "C"
