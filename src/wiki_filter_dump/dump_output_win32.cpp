// File: dump_output_win32.cpp
//
// dump_output.hpp on Windows. The output is written to a new file of its
// own in the output's folder ("wiki_filtered.txt.partial.<random>"), made
// through a handle with DELETE access that marks it at once to be deleted
// when the run's handles close, however the run ends (as wiki_filter makes
// its new output); the run writes through a second handle reopened from it.
// When the run has succeeded the output is flushed (FlushFileBuffers), the
// mark is cleared, and the file is moved onto its name through that same
// handle (SetFileInformationByHandle, FileRenameInfo, replacing an earlier
// file), never by a name that may have changed hands. A run that fails or
// is stopped before then leaves nothing: its file goes with its handles;
// after the mark is cleared and before the move, it marks it again.
//
// A second run on the same folder is refused at once: the run holds a
// named mutex of the folder's full path (Local\wiki_filter_dump:<folder>),
// which the system drops with the process however it ends. Scratch files
// are opened with FILE_FLAG_DELETE_ON_CLOSE.

#include "wiki_filter_dump/quoted.hpp"
#include "wiki_filter_dump/dump_output.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cwctype>
#include <memory>
#include <random>
#include <vector>

namespace wiki_filter {
namespace {

constexpr std::size_t COPY_BUFFER_SIZE = 256 * 1024;
constexpr int NAME_ATTEMPTS = 100;

HANDLE as_handle(FileHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

FileHandle as_file_handle(HANDLE handle) {
    return reinterpret_cast<FileHandle>(handle);
}

std::wstring to_utf16(std::string_view text) {
    if (text.empty() || text.size() > INT_MAX) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), length, result.data(), size);
    }
    return result;
}

std::string last_error_text() {
    return system_error_text(GetLastError());
}

std::string random_suffix() {
    static thread_local std::mt19937_64 numbers{std::random_device{}()};
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(numbers()));
    return text;
}

// The file at `name`'s type and attributes: false when there is none.
bool look_at(const std::string& name, DWORD& attributes, DWORD& type) {
    attributes = GetFileAttributesW(to_utf16(name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // A device (NUL, CON) has no attributes to read on every system.
        HANDLE opened = CreateFileW(to_utf16(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
        HANDLE opened = CreateFileW(to_utf16(name).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (opened != INVALID_HANDLE_VALUE) {
            type = GetFileType(opened);
            CloseHandle(opened);
        }
    }
    return true;
}

bool mark_for_deletion(HANDLE deleting, bool marked) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = marked ? TRUE : FALSE;
    return SetFileInformationByHandle(deleting, FileDispositionInfo, &disposition, sizeof disposition) != 0;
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

// The folder's mutex: held by one run at a time.
OutputHold hold_folder(const std::string& output_name, FileHandle& lock, SystemError& error) {
    std::wstring key = L"Local\\wiki_filter_dump:" + full_path(folder_of(output_name));
    // A mutex's name has no backslash beyond its namespace's; case does not
    // tell files apart on Windows.
    for (std::size_t at = 6; at < key.size(); ++at) {
        key[at] = key[at] == L'\\' ? L'/' : static_cast<wchar_t>(std::towlower(key[at]));
    }
    HANDLE mutex = CreateMutexW(nullptr, TRUE, key.c_str());
    if (mutex == nullptr) {
        error = GetLastError();
        return OutputHold::failed;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return OutputHold::in_use;
    }
    lock = as_file_handle(mutex);
    return OutputHold::held;
}

void close_if_open(FileHandle& handle) {
    if (handle != INVALID_FILE_HANDLE) {
        CloseHandle(as_handle(handle));
        handle = INVALID_FILE_HANDLE;
    }
}

// The handle with DELETE access of each output made (one in the program):
// the mark, and the move onto the name, go through it.
HANDLE deleting_handle = INVALID_HANDLE_VALUE;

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

bool create_dump_output(DumpOutput& output, std::string& failure) {
    const std::string name = quoted(output.name);
    DWORD attributes = 0;
    DWORD type = 0;
    const bool exists = look_at(output.name, attributes, type);
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        failure = "cannot write " + name + ": " + system_error_text(ERROR_ACCESS_DENIED);
        return false;
    }
    if (exists && type != FILE_TYPE_DISK) {
        HANDLE opened = CreateFileW(to_utf16(output.name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        output.direct = opened != INVALID_HANDLE_VALUE;
        if (!output.direct) {
            failure = "cannot write " + name + ": " + last_error_text();
            return false;
        }
        output.handle = as_file_handle(opened);
        return true;
    }
    SystemError error = 0;
    switch (hold_folder(output.name, output.folder_lock, error)) {
        case OutputHold::in_use:
            failure = "cannot write " + name + ": in use by another run";
            return false;
        case OutputHold::failed:
            failure = "cannot write " + name + ": " + system_error_text(error);
            return false;
        case OutputHold::held:
        case OutputHold::unprotected:
            break;
    }
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const std::string partial = output.name + PARTIAL_SUFFIX + random_suffix();
        HANDLE deleting =
            CreateFileW(to_utf16(partial).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (deleting == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) {
                continue;
            }
            break;
        }
        HANDLE writing = ReOpenFile(deleting, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
        if (writing == INVALID_HANDLE_VALUE || !mark_for_deletion(deleting, true)) {
            failure = "cannot create " + name + ": " + last_error_text();
            if (writing != INVALID_HANDLE_VALUE) {
                CloseHandle(writing);
            }
            (void)mark_for_deletion(deleting, true);
            CloseHandle(deleting);
            close_if_open(output.folder_lock);
            return false;
        }
        deleting_handle = deleting;
        output.handle = as_file_handle(writing);
        return true;
    }
    failure = "cannot create " + name + ": " + last_error_text();
    close_if_open(output.folder_lock);
    return false;
}

bool sync_dump_output(DumpOutput& output, std::string& failure) {
    if (output.direct) {
        SystemError error = 0;
        const bool closed = close_file(output.handle, error);
        output.handle = INVALID_FILE_HANDLE;
        if (!closed) {
            failure = "cannot write " + quoted(output.name) + ": " + system_error_text(error);
        }
        return closed;
    }
    if (!FlushFileBuffers(as_handle(output.handle))) {
        failure = "cannot write " + quoted(output.name) + ": " + last_error_text();
        return false;
    }
    return true;
}

bool name_dump_output(DumpOutput& output, std::string& failure) {
    if (output.direct) {
        return true;
    }
    // From here on the file outlasts the run under its partial name, until
    // the move or remove_partial_output().
    if (!mark_for_deletion(deleting_handle, false)) {
        failure = "cannot create " + quoted(output.name) + ": " + last_error_text();
        return false;
    }
    output.partial_name = "(marked)";  // remove_partial_output() has something to remove
    SystemError error = 0;
    const bool closed = close_file(output.handle, error);
    output.handle = INVALID_FILE_HANDLE;
    if (!closed) {
        failure = "cannot write " + quoted(output.name) + ": " + system_error_text(error);
    }
    return closed;
}

bool move_dump_output(DumpOutput& output, std::string& failure) {
    if (output.direct) {
        return true;
    }
    const std::wstring target = full_path(output.name);
    const std::size_t size = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
    std::vector<unsigned char> bytes(size, 0);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(bytes.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), rename->FileName);
    if (!SetFileInformationByHandle(deleting_handle, FileRenameInfo, rename, static_cast<DWORD>(size))) {
        failure = "cannot move the complete output onto " + quoted(output.name) + ": " + last_error_text();
        return false;
    }
    output.partial_name.clear();
    CloseHandle(deleting_handle);
    deleting_handle = INVALID_HANDLE_VALUE;
    close_if_open(output.folder_lock);
    return true;
}

void remove_partial_output(DumpOutput& output) {
    if (!output.partial_name.empty() && deleting_handle != INVALID_HANDLE_VALUE) {
        // Through the handle that made it: it goes when the process ends.
        (void)mark_for_deletion(deleting_handle, true);
        output.partial_name.clear();
    }
}

FileHandle create_scratch_file(const std::string& folder, SystemError& error) {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const std::string name = folder + "\\.wiki_filter_dump.scratch." + random_suffix();
        HANDLE opened = CreateFileW(to_utf16(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (opened != INVALID_HANDLE_VALUE) {
            return as_file_handle(opened);
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    error = GetLastError();
    return INVALID_FILE_HANDLE;
}

bool append_file(FileHandle to, FileHandle from, SystemError& error) {
    static thread_local std::unique_ptr<char[]> buffer(new char[COPY_BUFFER_SIZE]);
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

}  // namespace wiki_filter
