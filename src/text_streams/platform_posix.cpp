// File: platform_posix.cpp
//
// platform.hpp on POSIX systems: file descriptors, errno and strerror.

#include "text_streams/platform.hpp"
#include "text_streams/platform_posix_internal.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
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

// Names tried for a file of the run's own (the fallback's, below) before the
// run gives up with EEXIST: enough for the leftovers of many killed runs.
constexpr int MAX_OWN_NAME_ATTEMPTS = 100;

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

SystemError last_error() {
    return static_cast<SystemError>(errno);
}

// The folder part of `path`, as open() would take it: "." for a bare name.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A file's identity: its device and inode numbers.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

FileId id_of(const struct stat& status) {
    return {status.st_dev, status.st_ino};
}

// Whether the symbolic link `link`, owned by `owner`, may be followed on the
// kernel's rule for sticky, world-writable folders (fs.protected_symlinks,
// which root obeys too): outside such a folder always; inside, only when the
// user running the program or the folder's owner owns the link. Stores the
// answer in `allowed`; false, with the system's error, when the folder
// cannot be looked at.
bool may_follow_link(const std::string& link, uid_t owner, bool& allowed, SystemError& error) {
    struct stat folder {};
    if (::stat(folder_of(link).c_str(), &folder) != 0) {
        error = last_error();
        return false;
    }
    const bool open_to_all = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    allowed = !open_to_all || owner == ::geteuid() || owner == folder.st_uid;
    return true;
}

// Whether the symbolic link at `path`, whose status is `status`, may be
// followed; false, with OUTPUT_LINK_REFUSED or the system's error, if not.
bool check_link(const std::string& path, const struct stat& status, SystemError& error) {
    bool allowed = false;
    if (!may_follow_link(path, status.st_uid, allowed, error)) {
        return false;
    }
    if (!allowed) {
        error = OUTPUT_LINK_REFUSED;
    }
    return allowed;
}

// Where a new output called `name` gets its name: `name` itself, or, when it
// is a symbolic link to a missing file, that file, followed from link to link
// as open() would follow them (a link's relative target is read from the
// link's own folder), each link on the kernel's rule (check_link), since
// here the program follows them itself. Reading links changes nothing: a
// name that is no link, or cannot be read, is where it ends.
bool find_new_output_path(const char* name, std::string& path, SystemError& error) {
    path = name;
    for (int hops = 0; hops < MAX_LINK_HOPS; ++hops) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            break;
        }
        if (!check_link(path, status, error)) {
            return false;
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
            break;
        }
        const std::string link(target, static_cast<std::size_t>(length));
        const std::size_t slash = path.rfind('/');
        path = link.front() == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    }
    return true;
}

// Opens the file at `name` for writing as it is, following a symbolic link
// at the name only on the kernel's rule (check_link): -1 with `error` when
// it cannot, ENOENT when there is no file (a dangling link included).
int open_existing_output(const char* name, SystemError& error) {
    // O_NOFOLLOW first, so that no link is followed before it is checked.
    int descriptor = ::open(name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0 && errno == ELOOP) {
        struct stat status {};
        if (::lstat(name, &status) != 0 || !S_ISLNK(status.st_mode)) {
            error = ELOOP;
            return -1;
        }
        if (!check_link(name, status, error)) {
            return -1;
        }
        // A checked link in a sticky folder can be changed by no one but its
        // owner and the folder's: the kernel follows it now.
        descriptor = ::open(name, O_WRONLY | O_CLOEXEC);
    }
    if (descriptor < 0) {
        error = last_error();
    }
    return descriptor;
}

bool truncate_output_file(FileHandle handle, SystemError& error) {
    struct stat status {};
    if (::fstat(handle, &status) != 0) {
        error = last_error();
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        return true;  // devices and pipes have nothing to truncate
    }
    if (::ftruncate(handle, 0) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

// Whether `name` (its links followed) is the file open as `handle`, stored in
// `named`; a name with nothing at it is not. False, with the system's error,
// when either cannot be looked at.
bool names_file(const std::string& name, FileHandle handle, bool& named, SystemError& error) {
    struct stat at_name {};
    struct stat held {};
    if (::stat(name.c_str(), &at_name) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            error = last_error();
            return false;
        }
        named = false;
        return true;
    }
    if (::fstat(handle, &held) != 0) {
        error = last_error();
        return false;
    }
    named = id_of(at_name) == id_of(held);
    return true;
}

// The writes proper: all `size` bytes, over short writes and interrupted calls.
bool write_bytes(FileHandle handle, const char* bytes, std::size_t size, SystemError& error) {
    while (size > 0) {
        ssize_t written = ::write(handle, bytes, size > MAX_TRANSFER ? MAX_TRANSFER : size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = last_error();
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

// Whether the system can name an unnamed file: through /proc, which needs no
// privilege (linkat with AT_EMPTY_PATH may need one). A system without /proc
// takes the fallback.
bool can_name_unnamed_files() {
    return ::access("/proc/self/fd", F_OK) == 0;
}

// Gives the unnamed file `handle` the name `path`, through /proc. Fails with
// EEXIST when the name is taken, whatever took it.
bool link_unnamed_file(FileHandle handle, const std::string& path, SystemError& error) {
    const std::string by_proc = "/proc/self/fd/" + std::to_string(handle);
    if (::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

// The fallback, where the file system has no unnamed files: a file of the
// run's own, made beside the output under a name of its own, hidden and
// telling: ".wiki_filtered.txt.<process id>.<n>" for the output
// "wiki_filtered.txt", with the first n (from 0) that is free. O_EXCL makes
// it surely new (a link or a file someone put at that name is never
// opened); it is renamed onto the output's name once written, and removed
// by its name only after checking that the name still holds it.
struct OwnFile {
    int descriptor = -1;
    std::string name;
    FileId id;
    bool id_known = false;
};

bool make_own_file(const std::string& path, OwnFile& own, SystemError& error) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    // Appended piece by piece: g++ 12 reports a false -Wrestrict overlap for
    // "." + a string.
    std::string base = folder;
    base += '.';
    base.append(path, folder.size());
    base += '.';
    base += std::to_string(::getpid());
    base += '.';
    for (int attempt = 0; attempt < MAX_OWN_NAME_ATTEMPTS; ++attempt) {
        own.name = base + std::to_string(attempt);
        own.descriptor = ::open(own.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (own.descriptor >= 0) {
            struct stat status {};
            own.id_known = ::fstat(own.descriptor, &status) == 0;
            own.id = id_of(status);
            return true;
        }
        if (errno != EEXIST) {
            error = last_error();
            return false;
        }
    }
    error = EEXIST;
    return false;
}

// Removes the run's own file by its name, if the name still holds it. One
// whose identity could not be learned right after it was made is removed
// all the same: O_EXCL made it a moment before, under a name of the run's own.
void remove_own_file(const OwnFile& own) {
    struct stat status {};
    if (!own.id_known || (::lstat(own.name.c_str(), &status) == 0 && id_of(status) == own.id)) {
        (void)::unlink(own.name.c_str());
    }
}

// Makes a file of the run's own beside the new output at `path`, holds it as
// the output would be held, and removes it again: so that, where there are
// no unnamed files, a folder that takes no new file (or no lock, or whose
// files cannot be looked at) fails the run before its first read, as the
// main path does, while nothing of the run's stays in the folder meanwhile.
bool check_new_output_folder(const std::string& path, SystemError& error) {
    OwnFile own;
    if (!make_own_file(path, own, error)) {
        return false;
    }
    const OutputHold hold = hold_output_file(own.descriptor, error);
    (void)::close(own.descriptor);
    remove_own_file(own);
    if (hold == OutputHold::in_use) {
        error = EWOULDBLOCK;
    }
    return hold == OutputHold::held || hold == OutputHold::unprotected;
}

// Renames `from` onto `to` unless `to` exists (EEXIST then). Where the file
// system cannot refuse to replace (renameat2 with RENAME_NOREPLACE fails
// with EINVAL or ENOSYS: NFS, some FUSE file systems), the name is first
// taken with an empty file made with O_EXCL, which the rename then replaces
// at once; a failed rename removes that file again, if the name still holds it.
bool rename_without_replacing(const std::string& from, const std::string& to, SystemError& error) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        error = last_error();
        return false;
    }
    OwnFile holder;
    holder.name = to;
    holder.descriptor = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (holder.descriptor < 0) {
        error = last_error();
        return false;
    }
    struct stat status {};
    holder.id_known = ::fstat(holder.descriptor, &status) == 0;
    holder.id = id_of(status);
    (void)::close(holder.descriptor);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        error = last_error();
        remove_own_file(holder);
        return false;
    }
    return true;
}

// How far an output has come.
enum class Publication {
    awaiting,   // opened; nothing written yet
    published,  // emptied or named, and written
    refused,    // a first write or the publishing failed: it is never named or emptied
};

// What the platform layer keeps of an output from open_output_file to
// close_output_file or abandon_output_file.
struct OutputRecord {
    int handle = -1;
    bool existing = false;
    // The output's name as the run was given it: checked before an existing
    // output is emptied, and at the end.
    std::string name;
    // A new output: where it gets its name (the name, or the missing file at
    // the end of the links it is), and whether `handle` is an unnamed file;
    // if not (the fallback), `handle` is a stand-in until the first write
    // puts the run's own file in its place (dup2).
    std::string path;
    bool unnamed = false;
    Publication publication = Publication::awaiting;
};

// The outputs open now: one in the program; more in tests. write_all looks
// at them only while one of them awaits its publication, which is counted
// apart, so that every later write costs one atomic load.
std::mutex outputs_lock;
std::vector<OutputRecord>& open_outputs() {
    static auto* outputs = new std::vector<OutputRecord>();  // never destroyed: write_all may run at exit
    return *outputs;
}
std::atomic<int> outputs_awaiting{0};

OutputRecord* find_output(FileHandle handle) {
    for (OutputRecord& record : open_outputs()) {
        if (record.handle == handle) {
            return &record;
        }
    }
    return nullptr;
}

void settle(OutputRecord& record, Publication publication) {
    if (record.publication == Publication::awaiting) {
        outputs_awaiting.fetch_sub(1, std::memory_order_release);
    }
    record.publication = publication;
}

// A new output of the fallback: the run's own file takes the stand-in's
// place, is written, and is renamed onto the output's name.
bool publish_own_file(OutputRecord& record, const char* bytes, std::size_t size, SystemError& error) {
    OwnFile own;
    if (!make_own_file(record.path, own, error)) {
        error |= OUTPUT_NOT_CREATED;
        return false;
    }
    // Held before it is written, as a new output of the main path is; then
    // the handle the run writes to becomes the file's (the stand-in goes).
    const OutputHold hold = hold_output_file(own.descriptor, error);
    bool ready = hold == OutputHold::held || hold == OutputHold::unprotected;
    if (hold == OutputHold::in_use) {
        error = EWOULDBLOCK;
    } else if (ready && ::dup2(own.descriptor, record.handle) < 0) {
        error = last_error();
        ready = false;
    }
    (void)::close(own.descriptor);
    if (!ready) {
        error |= OUTPUT_NOT_CREATED;
        remove_own_file(own);
        return false;
    }
    if (!write_bytes(record.handle, bytes, size, error)) {
        remove_own_file(own);
        return false;
    }
    if (!rename_without_replacing(own.name, record.path, error)) {
        error |= OUTPUT_NOT_CREATED;
        remove_own_file(own);
        return false;
    }
    return true;
}

// Publishes `record` with its first write of `size` bytes (none at the end of
// a run that wrote nothing); see platform.hpp.
bool publish_output(OutputRecord& record, const char* bytes, std::size_t size, SystemError& error) {
    bool published = false;
    if (record.existing) {
        bool named = false;
        if (!names_file(record.name, record.handle, named, error) ||
            (named && !truncate_output_file(record.handle, error))) {
            error |= OUTPUT_NOT_CREATED;
        } else if (!named) {
            error = OUTPUT_MOVED_BEFORE_WRITE;
        } else {
            settle(record, Publication::published);
            return write_bytes(record.handle, bytes, size, error);
        }
    } else if (!record.unnamed) {
        published = publish_own_file(record, bytes, size, error);
    } else if (write_bytes(record.handle, bytes, size, error)) {
        published = link_unnamed_file(record.handle, record.path, error);
        if (!published) {
            error |= OUTPUT_NOT_CREATED;
        }
    }
    settle(record, published ? Publication::published : Publication::refused);
    return published;
}

// Adds the output to the records; returns true.
bool keep_output(int handle, bool existing, const char* name, std::string path, bool unnamed, PendingOutput& output) {
    OutputRecord record;
    record.handle = handle;
    record.existing = existing;
    record.name = name;
    record.path = std::move(path);
    record.unnamed = unnamed;
    {
        std::lock_guard<std::mutex> lock(outputs_lock);
        open_outputs().push_back(std::move(record));
        outputs_awaiting.fetch_add(1, std::memory_order_release);
    }
    output.handle = handle;
    output.existing = existing;
    return true;
}

// Removes the record of `handle`, if there is one.
void forget_output(FileHandle handle) {
    std::lock_guard<std::mutex> lock(outputs_lock);
    std::vector<OutputRecord>& outputs = open_outputs();
    for (auto record = outputs.begin(); record != outputs.end(); ++record) {
        if (record->handle == handle) {
            settle(*record, Publication::refused);
            outputs.erase(record);
            return;
        }
    }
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
            error = last_error();
            ::close(folder);
            return hold_after_lock_failure(error);
        }
    }
}

bool open_output_file(const char* name, PendingOutput& output, SystemError& error) {
    // Without O_CREAT, so that an existing name is opened as it always was
    // (a named pipe waits for its reader here) and a missing one stays missing.
    int descriptor = open_existing_output(name, error);
    if (descriptor >= 0) {
        return keep_output(descriptor, true, name, "", false, output);
    }
    if (error != ENOENT) {
        return false;
    }
    std::string path;
    if (!find_new_output_path(name, path, error)) {
        return false;
    }
    const std::string folder = folder_of(path);
    descriptor = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (descriptor >= 0 && can_name_unnamed_files()) {
        // Held while it has no name, so that nothing fails between naming it and the first write.
        const OutputHold hold = hold_output_file(descriptor, error);
        if (hold != OutputHold::held && hold != OutputHold::unprotected) {
            (void)::close(descriptor);  // an unnamed file goes with it
            return false;
        }
        return keep_output(descriptor, false, name, path, true, output);
    }
    if (descriptor >= 0) {
        (void)::close(descriptor);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        // Any error but "unsupported" (a file system without unnamed files,
        // or a kernel without O_TMPFILE, which opens the folder: EISDIR) is
        // the one a create would give.
        error = last_error();
        return false;
    }
    // The fallback: the folder is tried now; a stand-in, which nothing can
    // write, holds the output's place until the first write.
    if (!check_new_output_folder(path, error)) {
        return false;
    }
    descriptor = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        error = last_error();
        return false;
    }
    return keep_output(descriptor, false, name, path, false, output);
}

void abandon_output_file(PendingOutput& output) {
    if (output.handle != INVALID_FILE_HANDLE) {
        forget_output(output.handle);
        (void)::close(output.handle);  // an unnamed file goes with it
        output.handle = INVALID_FILE_HANDLE;
    }
}

bool close_output_file(FileHandle handle, SystemError& error) {
    bool settled = true;
    {
        std::lock_guard<std::mutex> lock(outputs_lock);
        if (OutputRecord* record = find_output(handle); record != nullptr) {
            if (record->publication == Publication::awaiting) {
                settled = publish_output(*record, nullptr, 0, error);
            } else if (record->publication == Publication::published) {
                bool named = false;
                settled = names_file(record->name, handle, named, error);
                if (settled && !named) {
                    error = OUTPUT_MOVED_AFTER_WRITE;
                    settled = false;
                }
            }
        }
    }
    forget_output(handle);
    SystemError close_error = 0;
    const bool closed = close_file(handle, close_error);
    if (settled && !closed) {
        error = close_error;
    }
    return settled && closed;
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
    if (outputs_awaiting.load(std::memory_order_acquire) != 0) {
        std::lock_guard<std::mutex> lock(outputs_lock);
        if (OutputRecord* record = find_output(handle);
            record != nullptr && record->publication == Publication::awaiting) {
            return publish_output(*record, bytes, size, error);
        }
    }
    return write_bytes(handle, bytes, size, error);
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
