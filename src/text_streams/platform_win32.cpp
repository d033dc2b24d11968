// File: platform_win32.cpp
//
// platform.hpp on Windows: Win32 handles, GetLastError() and the
// system's messages through FormatMessageW, written to standard error as
// UTF-16 on a console and as UTF-8 elsewhere.

#include "text_streams/platform.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <climits>
#include <cstring>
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

OutputHold hold_output_folder(const char*, FileHandle&, SystemError&) {
    return OutputHold::held;  // the output's share mode holds it
}

namespace {

// The writes proper: all `size` bytes, over short writes.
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

// Whether `name` is the file open as `handle`, stored in `named`; a name with
// nothing at it is not. False, with the system's error, when either cannot
// be looked at. The name is opened for its attributes only, which no share
// mode refuses.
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

// How far an output has come.
enum class Publication {
    awaiting,   // opened; nothing written yet
    published,  // emptied or kept, and written
    refused,    // a first write or the publishing failed: a new output goes with its handles
};

// What the platform layer keeps of an output from open_output_file to
// close_output_file or abandon_output_file.
struct OutputRecord {
    FileHandle handle = INVALID_FILE_HANDLE;
    bool existing = false;
    // The output's name as the run was given it: checked before an existing
    // output is emptied, and at the end.
    std::string name;
    // A new output: a second handle, with DELETE access, through which it
    // was marked for deletion; closed once the mark is cleared (then readers
    // need not share deletion), or with the file.
    HANDLE deleting = INVALID_HANDLE_VALUE;
    Publication publication = Publication::awaiting;
};

// The outputs open now: one in the program; more in tests. write_all looks
// at them only while one of them awaits its publication, which is counted
// apart, so that every later write costs one atomic load. An SRW lock needs
// no constructor or destructor, whatever thread model the compiler has.
SRWLOCK outputs_lock = SRWLOCK_INIT;
std::vector<OutputRecord>& open_outputs() {
    static auto* outputs = new std::vector<OutputRecord>();  // never destroyed: write_all may run at exit
    return *outputs;
}
std::atomic<int> outputs_awaiting{0};

class OutputsLocked {
public:
    OutputsLocked() { AcquireSRWLockExclusive(&outputs_lock); }
    ~OutputsLocked() { ReleaseSRWLockExclusive(&outputs_lock); }
    OutputsLocked(const OutputsLocked&) = delete;
    OutputsLocked& operator=(const OutputsLocked&) = delete;
};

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

// Publishes `record` with its first write of `size` bytes (none at the end of
// a run that wrote nothing); see platform.hpp.
bool publish_output(OutputRecord& record, const char* bytes, std::size_t size, SystemError& error) {
    if (record.existing) {
        bool named = false;
        if (!names_file(record.name, record.handle, named, error)) {
            error |= OUTPUT_NOT_CREATED;
        } else if (!named) {
            error = OUTPUT_MOVED_BEFORE_WRITE;
        } else if (GetFileType(as_handle(record.handle)) == FILE_TYPE_DISK &&
                   !SetEndOfFile(as_handle(record.handle))) {  // the handle is still at offset 0
            error = GetLastError() | OUTPUT_NOT_CREATED;
        } else {
            settle(record, Publication::published);
            return write_bytes(record.handle, bytes, size, error);
        }
        settle(record, Publication::refused);
        return false;
    }
    if (!write_bytes(record.handle, bytes, size, error)) {
        settle(record, Publication::refused);
        return false;
    }
    if (!mark_for_deletion(record.deleting, false, error)) {
        error |= OUTPUT_NOT_CREATED;
        settle(record, Publication::refused);
        return false;
    }
    CloseHandle(record.deleting);
    record.deleting = INVALID_HANDLE_VALUE;
    settle(record, Publication::published);
    return true;
}

bool keep_output(HANDLE handle, HANDLE deleting, const char* name, PendingOutput& output) {
    OutputRecord record;
    record.handle = as_file_handle(handle);
    record.existing = deleting == INVALID_HANDLE_VALUE;
    record.name = name;
    record.deleting = deleting;
    {
        OutputsLocked locked;
        open_outputs().push_back(std::move(record));
        outputs_awaiting.fetch_add(1, std::memory_order_release);
    }
    output.handle = as_file_handle(handle);
    output.existing = deleting == INVALID_HANDLE_VALUE;
    return true;
}

// Removes the record of `handle`, if there is one, closing its deleting
// handle (a new output not yet published goes when `handle` closes).
void forget_output(FileHandle handle) {
    OutputsLocked locked;
    std::vector<OutputRecord>& outputs = open_outputs();
    for (auto record = outputs.begin(); record != outputs.end(); ++record) {
        if (record->handle == handle) {
            settle(*record, Publication::refused);
            if (record->deleting != INVALID_HANDLE_VALUE) {
                CloseHandle(record->deleting);
            }
            outputs.erase(record);
            return;
        }
    }
}

}  // namespace

bool open_output_file(const char* name, PendingOutput& output, SystemError& error) {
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
            return keep_output(opened, INVALID_HANDLE_VALUE, name, output);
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
            return keep_output(opened, deleting, name, output);
        }
        error = GetLastError();
        if (error != ERROR_FILE_EXISTS) {
            return false;
        }
    }
    return false;
}

void abandon_output_file(PendingOutput& output) {
    if (output.handle == INVALID_FILE_HANDLE) {
        return;
    }
    forget_output(output.handle);
    CloseHandle(as_handle(output.handle));  // a new output, marked for deletion, goes now
    output.handle = INVALID_FILE_HANDLE;
}

bool close_output_file(FileHandle handle, SystemError& error) {
    bool settled = true;
    {
        OutputsLocked locked;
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

bool write_all(FileHandle handle, const char* bytes, std::size_t size, SystemError& error) {
    if (outputs_awaiting.load(std::memory_order_acquire) != 0) {
        OutputsLocked locked;
        if (OutputRecord* record = find_output(handle);
            record != nullptr && record->publication == Publication::awaiting) {
            return publish_output(*record, bytes, size, error);
        }
    }
    return write_bytes(handle, bytes, size, error);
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
