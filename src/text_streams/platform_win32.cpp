// File: platform_win32.cpp
//
// platform.hpp on Windows: Win32 handles, GetLastError() and the
// system's messages through FormatMessageW, written to standard error as
// UTF-16 on a console and as UTF-8 elsewhere; the whole output of
// wiki_filter_dump (output_file.hpp) marked for deletion until it is moved
// onto its name through its handle, its name held by a named mutex.

#include "text_streams/platform.hpp"
#include "text_streams/output_file_internal.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "text_streams/file_identity.hpp"

namespace wiki_filter {
namespace {

HANDLE as_handle(FileHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

FileHandle as_file_handle(HANDLE handle) {
    return reinterpret_cast<FileHandle>(handle);
}

// UTF-16 text as UTF-8; unpaired surrogates become U+FFFD.
std::string to_utf8(const wchar_t* text, int length) {
    if (length <= 0) {
        return {};
    }
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, length, result.data(), size, nullptr, nullptr);
    }
    return result;
}

// UTF-8 text as UTF-16; invalid bytes become U+FFFD.
std::wstring to_utf16(std::string_view text) {
    if (text.empty() || text.size() > INT_MAX) {
        return {};
    }
    int length = static_cast<int>(text.size());
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), length, result.data(), size);
    }
    return result;
}

// The 128-bit id, where the file system has one.
std::optional<FileIdentity> long_identity(HANDLE handle) {
    FILE_ID_INFO info{};
    if (!GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info)) {
        return std::nullopt;
    }
    FileIdentity identity;
    identity.volume = info.VolumeSerialNumber;
    static_assert(sizeof info.FileId.Identifier == sizeof identity.id);
    std::memcpy(identity.id.data(), info.FileId.Identifier, identity.id.size());
    return identity;
}

// The 64-bit file index that every version of Windows gives.
std::optional<FileIdentity> short_identity(HANDLE handle, SystemError& error) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        error = GetLastError();
        return std::nullopt;
    }
    FileIdentity identity;
    identity.volume = info.dwVolumeSerialNumber;
    std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    std::memcpy(identity.id.data(), &index, sizeof index);
    return identity;
}

}  // namespace

bool open_input_file(const char* name, FileHandle& handle, SystemError& error) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened at all,
    // which gives the "access denied" that Windows reports for it. Sharing
    // everything leaves the output's open free to choose its own share mode,
    // even when the output turns out to be this same file.
    // The name is UTF-8 (wiki_filter's are plain ASCII; wiki_filter_dump's
    // come from the wide command line), opened by its UTF-16 form.
    HANDLE opened =
        CreateFileW(to_utf16(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    handle = as_file_handle(opened);
    return true;
}

OutputHold hold_output_name(const char*, FileHandle&, SystemError&) {
    return OutputHold::held;  // the output's share mode holds it
}

bool write_bytes(FileHandle handle, const char* bytes, std::size_t size, SystemError& error) {
    while (size > 0) {
        DWORD wanted = size > INT_MAX ? INT_MAX : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(as_handle(handle), bytes, wanted, &written, nullptr)) {
            error = GetLastError();
            return false;
        }
        if (written == 0) {
            error = ERROR_DISK_FULL;
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

namespace {

// Sets or clears the delete disposition of the file open as `deleting`
// (a handle with DELETE access): a file marked so is deleted when its last
// handle closes, however the process ends.
bool mark_for_deletion(HANDLE deleting, bool marked, SystemError& error) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = marked ? TRUE : FALSE;
    if (!SetFileInformationByHandle(deleting, FileDispositionInfo, &disposition, sizeof disposition)) {
        error = GetLastError();
        return false;
    }
    return true;
}

// SRW locks need no constructor or destructor, whatever thread model the
// compiler has.
SRWLOCK outputs_lock = SRWLOCK_INIT;

}  // namespace

OutputsLocked::OutputsLocked() {
    AcquireSRWLockExclusive(&outputs_lock);
}

OutputsLocked::~OutputsLocked() {
    ReleaseSRWLockExclusive(&outputs_lock);
}

// The name is opened for its attributes only, which no share mode refuses.
bool names_file(const std::string& name, FileHandle handle, bool& named, SystemError& error) {
    HANDLE at_name =
        CreateFileA(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (at_name == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            return false;
        }
        named = false;
        return true;
    }
    const bool known = same_file(as_file_handle(at_name), handle, named, error);
    CloseHandle(at_name);
    return known;
}

bool empty_output_file(FileHandle handle, SystemError& error) {
    // The handle is still at offset 0.
    if (GetFileType(as_handle(handle)) == FILE_TYPE_DISK && !SetEndOfFile(as_handle(handle))) {
        error = GetLastError();
        return false;
    }
    return true;
}

bool publish_new_output(OutputRecord& record, const char* bytes, std::size_t size, SystemError& error) {
    if (!write_bytes(record.handle, bytes, size, error)) {
        return false;
    }
    if (!mark_for_deletion(as_handle(record.deleting), false, error)) {
        error |= OUTPUT_NOT_CREATED;
        return false;
    }
    CloseHandle(as_handle(record.deleting));
    record.deleting = INVALID_FILE_HANDLE;
    return true;
}

void release_output_record(OutputRecord& record) {
    if (record.deleting != INVALID_FILE_HANDLE) {
        CloseHandle(as_handle(record.deleting));
        record.deleting = INVALID_FILE_HANDLE;
    }
}

bool open_output_record(const char* name, OutputRecord& record, SystemError& error) {
    // Read sharing only: a reader may watch the output grow, but while this
    // handle is open no other program (a second run included) can open it
    // for writing, and if one already has it open for writing, this open
    // fails with a sharing violation. A file that is there is opened as it
    // is, and nobody may delete or rename it meanwhile. A name taken between
    // the two opens is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        HANDLE opened =
            CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (opened != INVALID_HANDLE_VALUE) {
            record.handle = as_file_handle(opened);
            record.existing = true;
            return true;
        }
        error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            return false;
        }
        // A missing one is made through a handle with DELETE access alone,
        // so that from the start nobody opens it without sharing its
        // deletion; the run writes through a second handle reopened from
        // it (not by name: whatever happens at the name, it is this file),
        // which shares deletion but does not ask for it, so that readers
        // need not share deletion once the first handle is closed. Then the
        // first handle marks the file to be deleted when the run's handles
        // close, whatever ends the run; after that the file can no longer be
        // opened (nor reopened) until the mark is cleared, at the first write.
        HANDLE deleting = CreateFileA(name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (deleting != INVALID_HANDLE_VALUE) {
            opened = ReOpenFile(deleting, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
            if (opened == INVALID_HANDLE_VALUE) {
                error = GetLastError();
                SystemError ignored = 0;
                (void)mark_for_deletion(deleting, true, ignored);  // it goes with the handle
            } else if (!mark_for_deletion(deleting, true, error)) {
                // The system refuses the one way to remove the file through
                // a handle: the run stops here, and says why; the empty file
                // stays, as removing it by name could remove another's.
                CloseHandle(opened);
                opened = INVALID_HANDLE_VALUE;
            }
            if (opened == INVALID_HANDLE_VALUE) {
                CloseHandle(deleting);
                return false;
            }
            record.handle = as_file_handle(opened);
            record.deleting = as_file_handle(deleting);
            return true;
        }
        error = GetLastError();
        if (error != ERROR_FILE_EXISTS) {
            return false;
        }
    }
    return false;
}

bool same_file(FileHandle first, FileHandle second, bool& same, SystemError& error) {
    HANDLE first_handle = as_handle(first);
    HANDLE second_handle = as_handle(second);
    // A disk file is never a pipe or a device, so types that differ settle
    // it without an identity, which a pipe may not have. An unknown type
    // (or a failed call) proves nothing.
    DWORD first_type = GetFileType(first_handle);
    DWORD second_type = GetFileType(second_handle);
    if (first_type != FILE_TYPE_UNKNOWN && second_type != FILE_TYPE_UNKNOWN && first_type != second_type) {
        same = false;
        return true;
    }
    return compare_file_identities(first_handle, second_handle, long_identity, short_identity, same, error);
}

OutputHold hold_output_file(FileHandle, SystemError&) {
    return OutputHold::held;  // taken by open_output_file's share mode
}

namespace {

// Names tried for a file of the run's own before the run gives up.
constexpr int MAX_OWN_NAME_ATTEMPTS = 100;

// Appended bytes go through a buffer of this size.
constexpr std::size_t COPY_BUFFER_SIZE = 256 * 1024;

// Where the name of the mutex that holds an output's name starts: a mutex
// of the user's session.
constexpr const wchar_t* NAME_MUTEX_PREFIX = L"Local\\wiki_filter_dump:";

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// The start of `path` up to and including its last separator (or a
// drive's colon): where a file beside it gets its name.
std::string folder_prefix_of(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash != std::string::npos) {
        return path.substr(0, slash + 1);
    }
    return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : std::string();
}

// The start of the names of the run's own files beside `path`, up to the
// n: ".NAME.<process id>." (the one convention of output_file.hpp).
std::string own_name_stem(const std::string& path) {
    const std::string folder = folder_prefix_of(path);
    std::string stem = folder;
    stem += '.';
    stem.append(path, folder.size());
    stem += '.';
    stem += std::to_string(GetCurrentProcessId());
    stem += '.';
    return stem;
}

// The file at `name`'s attributes and type: false when there is none.
bool look_at(const std::string& name, DWORD& attributes, DWORD& type) {
    const std::wstring wide = to_utf16(name);
    attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // A device (NUL, CON) has no attributes to read on every system.
        HANDLE opened = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (opened == INVALID_HANDLE_VALUE) {
            return false;
        }
        type = GetFileType(opened);
        attributes = FILE_ATTRIBUTE_NORMAL;
        CloseHandle(opened);
        return true;
    }
    type = FILE_TYPE_DISK;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        HANDLE opened =
            CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (opened != INVALID_HANDLE_VALUE) {
            type = GetFileType(opened);
            CloseHandle(opened);
        }
    }
    return true;
}

// The full path of `name`, as the system resolves it.
std::wstring full_path(const std::string& name) {
    const std::wstring wide = to_utf16(name);
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return wide;
    }
    std::wstring path(size, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), size, path.data(), nullptr);
    path.resize(length);
    return path;
}

// FNV-1a of the name's last part in capitals (file names that differ only
// in case are one file on Windows), UTF-16 unit by unit.
std::uint64_t name_hash(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\:");
    std::wstring name = to_utf16(slash == std::string::npos ? path : path.substr(slash + 1));
    if (!name.empty()) {
        // LCMapStringEx is KERNEL32's: the programs call no USER32.
        std::wstring upper(name.size(), L'\0');
        const int mapped =
            LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()),
                          upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
        if (mapped > 0) {
            upper.resize(static_cast<std::size_t>(mapped));
            name = upper;
        }
    }
    std::uint64_t hash = 0xcbf2'9ce4'8422'2325;
    for (const wchar_t unit : name) {
        hash = (hash ^ static_cast<std::uint16_t>(unit)) * 0x100'0000'01b3;
    }
    return hash;
}

// Takes the mutex of the output's name (see output_file.hpp): made from the
// folder's identity, so that any path to the folder meets it, and of fixed
// length, well within a mutex name's limit. The mutex is held by being
// there: the run that makes it holds the name; one that finds it is
// refused. Of two runs at the same moment, one makes it.
OutputHold hold_whole_output_name(const std::string& output_name, OwnedHandle& lock, SystemError& error) {
    HANDLE folder = CreateFileW(to_utf16(folder_of(output_name)).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        return OutputHold::unprotected;  // making the file will say whether the folder can be used
    }
    SystemError ignored = 0;
    std::optional<FileIdentity> identity = long_identity(folder);
    if (!identity) {
        identity = short_identity(folder, ignored);
    }
    CloseHandle(folder);
    if (!identity) {
        return OutputHold::unprotected;
    }
    wchar_t key[160];
    int length = std::swprintf(key, std::size(key), L"%ls%016llx:", NAME_MUTEX_PREFIX,
                               static_cast<unsigned long long>(identity->volume));
    for (const unsigned char byte : identity->id) {
        length += std::swprintf(key + length, std::size(key) - length, L"%02x", byte);
    }
    std::swprintf(key + length, std::size(key) - length, L":%016llx",
                  static_cast<unsigned long long>(name_hash(output_name)));
    HANDLE mutex = CreateMutexW(nullptr, FALSE, key);
    if (mutex == nullptr) {
        error = GetLastError();
        // A mutex of that name that this user may not open is another's hold.
        return error == ERROR_ACCESS_DENIED ? OutputHold::in_use : OutputHold::failed;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return OutputHold::in_use;
    }
    lock.reset(as_file_handle(mutex));
    return OutputHold::held;
}

// Makes the run's own file beside the output (see output_file.hpp): the
// handle with DELETE access in `output.deleting`, the one the run writes
// to in `output.handle`, the file marked for deletion.
WholeFailure make_whole_output_file(WholeOutput& output, SystemError& error) {
    const std::string stem = own_name_stem(output.name);
    for (int attempt = 0; attempt < MAX_OWN_NAME_ATTEMPTS; ++attempt) {
        const std::string own_name = stem + std::to_string(attempt);
        HANDLE deleting =
            CreateFileW(to_utf16(own_name).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (deleting == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            if (error == ERROR_FILE_EXISTS) {
                continue;
            }
            return WholeFailure::cannot_create;
        }
        output.deleting.reset(as_file_handle(deleting));
        HANDLE writing = ReOpenFile(deleting, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
        if (writing == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            SystemError ignored = 0;
            (void)mark_for_deletion(deleting, true, ignored);  // it goes with the handle
            output.deleting.reset();
            return WholeFailure::cannot_create;
        }
        output.handle.reset(as_file_handle(writing));
        if (!mark_for_deletion(deleting, true, error)) {
            // The one way to remove it through a handle is refused: the
            // empty file stays, as removing it by name could remove another's.
            output.handle.reset();
            output.deleting.reset();
            return WholeFailure::cannot_create;
        }
        output.own_name = own_name;
        return WholeFailure::none;
    }
    error = ERROR_FILE_EXISTS;
    return WholeFailure::cannot_create;
}

}  // namespace

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) {
        return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
    }
    if (slash == 0 || (slash == 2 && path[1] == ':')) {
        return path.substr(0, slash + 1);  // "\", "C:\"
    }
    return path.substr(0, slash);
}

bool written_as_it_is(const std::string& name) {
    DWORD attributes = 0;
    DWORD type = 0;
    return look_at(name, attributes, type) && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && type != FILE_TYPE_DISK;
}

WholeFailure open_whole_output(WholeOutput& output, SystemError& error) {
    DWORD attributes = 0;
    DWORD type = 0;
    const bool exists = look_at(output.name, attributes, type);
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = ERROR_ACCESS_DENIED;  // what Windows says of a folder opened as a file
        return WholeFailure::cannot_write;
    }
    if (exists && type != FILE_TYPE_DISK) {
        HANDLE opened = CreateFileW(to_utf16(output.name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (opened == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            return WholeFailure::cannot_write;
        }
        output.handle.reset(as_file_handle(opened));
        output.direct = true;
        return WholeFailure::none;
    }
    switch (hold_whole_output_name(output.name, output.lock, error)) {
        case OutputHold::in_use:
            return WholeFailure::in_use;
        case OutputHold::failed:
            return WholeFailure::cannot_write;
        case OutputHold::held:
        case OutputHold::unprotected:
            break;
    }
    const WholeFailure made = make_whole_output_file(output, error);
    if (made != WholeFailure::none) {
        output.lock.reset();
    }
    return made;
}

WholeFailure sync_whole_output(WholeOutput& output, SystemError& error) {
    if (output.direct) {
        return output.handle.close(error) ? WholeFailure::none : WholeFailure::cannot_write;
    }
    if (!FlushFileBuffers(as_handle(output.handle.get()))) {
        error = GetLastError();
        return WholeFailure::cannot_write;
    }
    return WholeFailure::none;
}

WholeFailure name_whole_output(WholeOutput& output, SystemError& error) {
    if (output.direct) {
        return WholeFailure::none;
    }
    // From here on the file outlasts the run under its own name, until the
    // move or remove_whole_output_leftover.
    if (!mark_for_deletion(as_handle(output.deleting.get()), false, error)) {
        return WholeFailure::cannot_create;
    }
    return output.handle.close(error) ? WholeFailure::none : WholeFailure::cannot_write;
}

WholeFailure move_whole_output(WholeOutput& output, SystemError& error) {
    if (output.direct) {
        return WholeFailure::none;
    }
    const std::wstring target = full_path(output.name);
    const std::size_t size = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
    std::vector<unsigned char> bytes(size, 0);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(bytes.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), rename->FileName);
    if (!SetFileInformationByHandle(as_handle(output.deleting.get()), FileRenameInfo, rename,
                                    static_cast<DWORD>(size))) {
        error = GetLastError();
        return WholeFailure::cannot_move;
    }
    output.own_name.clear();
    output.deleting.reset();
    output.lock.reset();
    return WholeFailure::none;  // a folder has no flush to call
}

void remove_whole_output_leftover(WholeOutput& output) {
    if (!output.own_name.empty() && output.deleting.is_open()) {
        // Through the handle that made it: it goes when the process ends.
        SystemError ignored = 0;
        (void)mark_for_deletion(as_handle(output.deleting.get()), true, ignored);
        output.own_name.clear();
    }
}

FileHandle create_scratch_file(const std::string& folder, SystemError& error) {
    std::string path = folder;
    if (!path.empty() && !is_separator(path.back()) && path.back() != ':') {
        path += '\\';
    }
    const std::string stem = own_name_stem(path + "wiki_filter_dump.scratch");
    for (int attempt = 0; attempt < MAX_OWN_NAME_ATTEMPTS; ++attempt) {
        HANDLE opened =
            CreateFileW(to_utf16(stem + std::to_string(attempt)).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (opened != INVALID_HANDLE_VALUE) {
            return as_file_handle(opened);
        }
        error = GetLastError();
        if (error != ERROR_FILE_EXISTS) {
            return INVALID_FILE_HANDLE;
        }
    }
    return INVALID_FILE_HANDLE;
}

bool append_file(FileHandle to, FileHandle from, SystemError& error) {
    const std::unique_ptr<char[]> buffer(new char[COPY_BUFFER_SIZE]);
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(as_handle(from), start, nullptr, FILE_BEGIN)) {
        error = GetLastError();
        return false;
    }
    for (;;) {
        const std::ptrdiff_t got = read_some(from, buffer.get(), COPY_BUFFER_SIZE, error);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (!write_all(to, buffer.get(), static_cast<std::size_t>(got), error)) {
            return false;
        }
    }
}

std::ptrdiff_t read_some(FileHandle handle, char* destination, std::size_t size, SystemError& error) {
    DWORD wanted = size > INT_MAX ? INT_MAX : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(as_handle(handle), destination, wanted, &got, nullptr)) {
        DWORD failure = GetLastError();
        if (failure == ERROR_BROKEN_PIPE || failure == ERROR_HANDLE_EOF) {
            return 0;  // the writer of a pipe has gone: the end of the input
        }
        error = failure;
        return -1;
    }
    return static_cast<std::ptrdiff_t>(got);
}

bool close_file(FileHandle handle, SystemError& error) {
    if (!CloseHandle(as_handle(handle))) {
        error = GetLastError();
        return false;
    }
    return true;
}

void report_failed_writes() {}

std::string system_error_text(SystemError error) {
    wchar_t* text = nullptr;
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // Messages end in a full stop and CR LF, sometimes with blanks between.
    while (length > 0 && (text[length - 1] == L'\n' || text[length - 1] == L'\r' || text[length - 1] == L' ' ||
                          text[length - 1] == L'.')) {
        --length;
    }
    // A few messages break a line inside: each break becomes one space, so
    // that the message stays one line.
    std::wstring one_line;
    for (DWORD i = 0; text != nullptr && i < length; ++i) {
        if (text[i] != L'\r' && text[i] != L'\n') {
            one_line += text[i];
        } else if (!one_line.empty() && one_line.back() != L' ') {
            one_line += L' ';
        }
    }
    std::string result = text != nullptr ? to_utf8(one_line.data(), static_cast<int>(one_line.size()))
                                         : "system error " + std::to_string(error);
    LocalFree(text);
    return result;
}

void write_error_line(std::string_view line) {
    HANDLE error_output = GetStdHandle(STD_ERROR_HANDLE);
    if (error_output == nullptr || error_output == INVALID_HANDLE_VALUE) {
        return;  // started without a standard error
    }
    DWORD mode = 0;
    if (GetConsoleMode(error_output, &mode)) {
        // A console shows UTF-16 as it is; bytes would be read in its code
        // page, which is rarely the one the text was made in.
        std::wstring whole = to_utf16(line) + L"\r\n";
        const wchar_t* next = whole.data();
        DWORD left = static_cast<DWORD>(whole.size());
        while (left > 0) {
            DWORD written = 0;
            if (!WriteConsoleW(error_output, next, left, &written, nullptr) || written == 0) {
                return;
            }
            next += written;
            left -= written;
        }
        return;
    }
    std::string whole(line);
    whole += "\r\n";
    SystemError ignored = 0;
    (void)write_all(as_file_handle(error_output), whole.data(), whole.size(), ignored);
}

}  // namespace wiki_filter
