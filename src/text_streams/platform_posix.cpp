// File: platform_posix.cpp
//
// platform.hpp on POSIX systems: file descriptors, errno and strerror.

#include "text_streams/platform.hpp"
#include "text_streams/output_file_internal.hpp"
#include "text_streams/platform_posix_internal.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <dirent.h>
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

// The byte of the folder that claims a name lies below this: an offset that
// any file system with 64-bit offsets takes.
constexpr std::uint64_t NAME_CLAIM_OFFSETS = std::uint64_t{1} << 62;

// Where a copy by the kernel does not work, appended bytes go through a
// buffer of this size; one copy call is asked to move at most MAX_TRANSFER.
constexpr std::size_t COPY_BUFFER_SIZE = 256 * 1024;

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

}  // namespace

bool empty_output_file(FileHandle handle, SystemError& error) {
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

namespace {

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
// "wiki_filtered.txt", with the first n (from 0) that is free (the one
// convention of output_file.hpp). O_EXCL makes it surely new (a link or a
// file someone put at that name is never opened); it is renamed onto the
// output's name once written, and removed by its name only after checking
// that the name still holds it.
struct OwnFile {
    int descriptor = -1;
    std::string name;
    FileId id;
    bool id_known = false;
};

// The start of the names of the run's own files beside `path`, up to the n.
std::string own_name_stem(const std::string& path) {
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
    return base;
}

// `access` is O_WRONLY, or O_RDWR for a scratch file.
bool make_own_file(const std::string& path, OwnFile& own, SystemError& error, int access = O_WRONLY) {
    const std::string base = own_name_stem(path);
    for (int attempt = 0; attempt < MAX_OWN_NAME_ATTEMPTS; ++attempt) {
        own.name = base + std::to_string(attempt);
        own.descriptor = ::open(own.name.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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

// The offset of the byte of the folder that claims the file name `name`
// (its last part): FNV-1a of the bytes, below NAME_CLAIM_OFFSETS.
off_t name_claim_offset(std::string_view name) {
    std::uint64_t hash = 0xcbf2'9ce4'8422'2325;
    for (const char byte : name) {
        hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100'0000'01b3;
    }
    return static_cast<off_t>(hash % NAME_CLAIM_OFFSETS);
}

// The last part of a path: the name of the file in its folder.
std::string_view file_name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Claims `name` in the folder open as `folder` (see hold_output_name): a read
// lock on its byte, then a look for anyone else's lock there.
OutputHold claim_name(int folder, std::string_view name, SystemError& error) {
    struct flock claim {};
    claim.l_type = F_RDLCK;
    claim.l_whence = SEEK_SET;
    claim.l_start = name_claim_offset(name);
    claim.l_len = 1;
    struct flock other = claim;
    other.l_type = F_WRLCK;  // any lock but this description's own is in its way
    if (::fcntl(folder, F_OFD_SETLK, &claim) != 0 || ::fcntl(folder, F_OFD_GETLK, &other) != 0) {
        error = last_error();
        return hold_after_lock_failure(error);
    }
    return other.l_type == F_UNLCK ? OutputHold::held : OutputHold::in_use;
}

// Whether `entry` is the name of a file of a run's own beside the output
// called `name`: "." name "." digits "." digits.
bool is_own_file_of(std::string_view entry, std::string_view name) {
    if (entry.size() < name.size() + 5 || entry[0] != '.' || entry.substr(1, name.size()) != name ||
        entry[name.size() + 1] != '.') {
        return false;
    }
    const std::string_view rest = entry.substr(name.size() + 2);
    const std::size_t dot = rest.find('.');
    auto digits = [](std::string_view text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return dot != std::string_view::npos && digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1));
}

// Removes, from the folder open as `folder`, the files of a run's own beside
// the output called `name` that no run holds: the leftovers of runs killed
// on it (only the run that holds the name calls this). A file is removed
// only while this run holds its lock, only if it is a regular file of the
// user's own, and only if its name still holds it; one that cannot be
// opened, locked or looked at stays.
void remove_left_over_files(int folder, std::string_view name) {
    OwnedHandle listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.is_open()) {
        return;
    }
    auto close_listing = [](DIR* entries) { (void)::closedir(entries); };
    const std::unique_ptr<DIR, decltype(close_listing)> entries(::fdopendir(listing.get()), close_listing);
    if (entries == nullptr) {
        return;
    }
    const int listed = listing.release();  // closed with `entries` now
    while (const dirent* entry = ::readdir(entries.get())) {
        struct stat seen {};
        // Looked at before it is opened: a device or a pipe is never opened.
        if (!is_own_file_of(entry->d_name, name) || ::fstatat(listed, entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(seen.st_mode)) {
            continue;
        }
        const OwnedHandle file(::openat(listed, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held {};
        struct stat at_name {};
        if (file.is_open() && ::fstat(file.get(), &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(file.get(), LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(listed, entry->d_name, &at_name, AT_SYMLINK_NOFOLLOW) == 0 && id_of(at_name) == id_of(held)) {
            (void)::unlinkat(listed, entry->d_name, 0);
        }
    }
}

// Opens the folder of `path` to lock it; -1 when it cannot be read.
int open_folder(const std::string& path) {
    return ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Flushes the folder open as `folder` (or, if none is, the folder of
// `path`), so that a name made or changed in it lasts. A folder that cannot
// be read cannot be flushed either; EINVAL: nothing to flush there.
bool sync_folder(const OwnedHandle& folder, const std::string& path, SystemError& error) {
    const OwnedHandle opened(folder.is_open() ? INVALID_FILE_HANDLE : open_folder(path));
    const int flushed = folder.is_open() ? folder.get() : opened.get();
    if (flushed < 0 || ::fsync(flushed) == 0 || errno == EINVAL) {
        return true;
    }
    error = last_error();
    return false;
}

bool copy_through_buffer(int to, int from, off_t offset, SystemError& error) {
    static thread_local char buffer[COPY_BUFFER_SIZE];
    for (;;) {
        const ssize_t got = ::pread(from, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = last_error();
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (!write_bytes(to, buffer, static_cast<std::size_t>(got), error)) {
            return false;
        }
        offset += got;
    }
}

// Whether open(O_TMPFILE) failed because the file system (or the kernel,
// which opens the folder: EISDIR) has no unnamed files, rather than for a
// reason a named file would share.
bool no_unnamed_files(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

std::mutex outputs_lock;

}  // namespace

OutputsLocked::OutputsLocked() {
    outputs_lock.lock();
}

OutputsLocked::~OutputsLocked() {
    outputs_lock.unlock();
}

bool publish_new_output(OutputRecord& record, const char* bytes, std::size_t size, SystemError& error) {
    if (!record.unnamed) {
        return publish_own_file(record, bytes, size, error);
    }
    if (!write_bytes(record.handle, bytes, size, error)) {
        return false;
    }
    if (!link_unnamed_file(record.handle, record.path, error)) {
        error |= OUTPUT_NOT_CREATED;
        return false;
    }
    return true;
}

void release_output_record(OutputRecord&) {}

OutputHold hold_output_name(const char* output_name, FileHandle& lock, SystemError& error) {
    OwnedHandle folder(open_folder(output_name));
    if (!folder.is_open()) {
        // A folder that may be written but not read: it cannot be locked,
        // and making or opening the output will say whether it can be used.
        return OutputHold::unprotected;
    }
    for (;;) {
        if (::flock(folder.get(), LOCK_SH | LOCK_NB) == 0) {
            break;
        }
        if (errno != EINTR) {
            error = last_error();
            return hold_after_lock_failure(error);
        }
    }
    const OutputHold hold = claim_name(folder.get(), file_name_of(output_name), error);
    if (hold == OutputHold::held) {
        remove_left_over_files(folder.get(), file_name_of(output_name));
        lock = folder.release();
    }
    return hold;
}

bool open_output_record(const char* name, OutputRecord& record, SystemError& error) {
    // Without O_CREAT, so that an existing name is opened as it always was
    // (a named pipe waits for its reader here) and a missing one stays missing.
    int descriptor = open_existing_output(name, error);
    if (descriptor >= 0) {
        record.handle = descriptor;
        record.existing = true;
        return true;
    }
    if (error != ENOENT) {
        return false;
    }
    if (!find_new_output_path(name, record.path, error)) {
        return false;
    }
    const std::string folder = folder_of(record.path);
    descriptor = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (descriptor >= 0 && can_name_unnamed_files()) {
        // Held while it has no name, so that nothing fails between naming it and the first write.
        const OutputHold hold = hold_output_file(descriptor, error);
        if (hold != OutputHold::held && hold != OutputHold::unprotected) {
            (void)::close(descriptor);  // an unnamed file goes with it
            return false;
        }
        record.handle = descriptor;
        record.unnamed = true;
        return true;
    }
    if (descriptor >= 0) {
        (void)::close(descriptor);
    } else if (!no_unnamed_files(errno)) {
        // Any error but "unsupported" is the one a create would give.
        error = last_error();
        return false;
    }
    // The fallback: the folder is tried now; a stand-in, which nothing can
    // write, holds the output's place until the first write.
    if (!check_new_output_folder(record.path, error)) {
        return false;
    }
    descriptor = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        error = last_error();
        return false;
    }
    record.handle = descriptor;
    return true;
}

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

WholeFailure open_whole_output(WholeOutput& output, SystemError& error) {
    struct stat status {};
    const bool exists = ::stat(output.name.c_str(), &status) == 0;
    if (exists && S_ISDIR(status.st_mode)) {
        error = EISDIR;
        return WholeFailure::cannot_write;
    }
    if (exists && !S_ISREG(status.st_mode)) {
        output.handle.reset(::open(output.name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
        output.direct = output.handle.is_open();
        error = last_error();
        return output.direct ? WholeFailure::none : WholeFailure::cannot_write;
    }
    FileHandle lock = INVALID_FILE_HANDLE;
    const OutputHold hold = hold_output_name(output.name.c_str(), lock, error);
    output.lock.reset(lock);
    if (hold == OutputHold::in_use) {
        return WholeFailure::in_use;
    }
    if (hold == OutputHold::failed) {
        return WholeFailure::cannot_write;
    }
    OwnedHandle made(::open(folder_of(output.name).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (made.is_open() && !can_name_unnamed_files()) {
        made.reset();
        errno = EOPNOTSUPP;
    }
    if (made.is_open()) {
        output.handle = std::move(made);
        return WholeFailure::none;
    }
    if (!no_unnamed_files(errno)) {
        error = last_error();
        output.lock.reset();
        return WholeFailure::cannot_create;
    }
    // A file of the run's own, held so that the next run on the name can
    // tell it from a killed run's.
    OwnFile own;
    if (!make_own_file(output.name, own, error)) {
        output.lock.reset();
        return WholeFailure::cannot_create;
    }
    made.reset(own.descriptor);
    const OutputHold own_hold = hold_output_file(made.get(), error);
    if (own_hold != OutputHold::held && own_hold != OutputHold::unprotected) {
        remove_own_file(own);
        output.lock.reset();
        return WholeFailure::cannot_create;
    }
    output.handle = std::move(made);
    output.own_name = own.name;
    return WholeFailure::none;
}

WholeFailure sync_whole_output(WholeOutput& output, SystemError& error) {
    if (output.direct) {
        return output.handle.close(error) ? WholeFailure::none : WholeFailure::cannot_write;
    }
    if (::fsync(output.handle.get()) != 0) {
        error = last_error();
        return WholeFailure::cannot_write;
    }
    return WholeFailure::none;
}

WholeFailure name_whole_output(WholeOutput& output, SystemError& error) {
    if (output.direct) {
        return WholeFailure::none;
    }
    if (output.own_name.empty()) {
        const std::string stem = own_name_stem(output.name);
        for (int attempt = 0; attempt < MAX_OWN_NAME_ATTEMPTS && output.own_name.empty(); ++attempt) {
            const std::string candidate = stem + std::to_string(attempt);
            if (link_unnamed_file(output.handle.get(), candidate, error)) {
                output.own_name = candidate;
            } else if (error != EEXIST) {
                return WholeFailure::cannot_create;
            }
        }
        if (output.own_name.empty()) {
            return WholeFailure::cannot_create;
        }
    }
    return output.handle.close(error) ? WholeFailure::none : WholeFailure::cannot_write;
}

WholeFailure move_whole_output(WholeOutput& output, SystemError& error) {
    if (output.direct) {
        return WholeFailure::none;
    }
    if (::rename(output.own_name.c_str(), output.name.c_str()) != 0) {
        error = last_error();
        return WholeFailure::cannot_move;
    }
    output.own_name.clear();
    const bool synced = sync_folder(output.lock, output.name, error);
    output.lock.reset();
    return synced ? WholeFailure::none : WholeFailure::folder_not_synced;
}

void remove_whole_output_leftover(WholeOutput& output) {
    if (!output.own_name.empty()) {
        // Its own name, made new by this run in the folder whose name it holds.
        (void)::unlink(output.own_name.c_str());
        output.own_name.clear();
    }
}

FileHandle create_scratch_file(const std::string& folder, SystemError& error) {
    // Read and written: it is written by its part and read when appended.
    int descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (descriptor < 0 && no_unnamed_files(errno)) {
        OwnFile own;
        if (!make_own_file(folder + "/wiki_filter_dump.scratch", own, error, O_RDWR)) {
            return INVALID_FILE_HANDLE;
        }
        remove_own_file(own);  // made new just now: only the descriptor is needed
        return own.descriptor;
    }
    if (descriptor < 0) {
        error = last_error();
        return INVALID_FILE_HANDLE;
    }
    return descriptor;
}

bool append_file(FileHandle to, FileHandle from, SystemError& error) {
    off_t offset = 0;
    for (;;) {
        const ssize_t copied = ::copy_file_range(from, &offset, to, nullptr, MAX_TRANSFER, 0);
        if (copied == 0) {
            return true;
        }
        if (copied < 0 && errno == EINTR) {
            continue;
        }
        if (copied < 0) {
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
                error = last_error();
                return false;
            }
            // No copy by the kernel between these two (a pipe, another file
            // system): the rest goes through a buffer.
            return copy_through_buffer(to, from, offset, error);
        }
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
