// File: dump_platform_win32.cpp
//
// dump_platform.hpp on Windows. No decompressor is started here: a
// compressed dump is unpacked in the process (library_decompression.hpp),
// so runs_decompressors() is false, start_child() fails with
// ERROR_NOT_SUPPORTED, and the calls on children have no child to act on.
//
// The stop signals are the console's control events: Ctrl+C (as SIGINT),
// Ctrl+Break (SIGBREAK), and the console closed, the user logging off or
// the system shutting down (as SIGHUP). A console control handler, which
// the system runs on a thread of its own, hands the event to the thread
// that waits in wait_for_stop_signal() and then waits itself, as the system
// ends the process when a handler returns from a close event; the run ends
// the process once its promises are kept (end_by_signal).
//
// Every name is UTF-8 in this program and UTF-16 towards the system (the
// wide calls), so that names in any language work whatever the code page.

#include "wiki_filter_dump/dump_platform.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <malloc.h>
#include <shellapi.h>

#include <bit>
#include <climits>
#include <csignal>
#include <cstdlib>

namespace wiki_filter {
namespace {

// As Linux's pipes: a decompression can run ahead by a few blocks.
constexpr DWORD PIPE_SIZE = 1024 * 1024;

// The signal numbers the run is told of, as the C runtime numbers them.
constexpr int BREAK_SIGNAL = 21;   // SIGBREAK
constexpr int HANG_UP_SIGNAL = 1;  // SIGHUP: the console closed, a log-off, a shutdown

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

std::string to_utf8(const wchar_t* text, std::size_t length) {
    if (length == 0 || length > INT_MAX) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), result.data(), size, nullptr, nullptr);
    }
    return result;
}

// The event the control handler sets, and the signal it stands for.
HANDLE stop_event = nullptr;
volatile LONG stop_signal = 0;

BOOL WINAPI on_console_control(DWORD event) {
    int signal_number = 0;
    switch (event) {
        case CTRL_C_EVENT:
            signal_number = SIGINT;
            break;
        case CTRL_BREAK_EVENT:
            signal_number = BREAK_SIGNAL;
            break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            signal_number = HANG_UP_SIGNAL;
            break;
        default:
            return FALSE;
    }
    // The first event wins; the run ends the process. Returning would let
    // the system end it at once after a close event, before the run has
    // removed its partial output: the handler waits instead.
    InterlockedCompareExchange(&stop_signal, signal_number, 0);
    SetEvent(stop_event);
    Sleep(INFINITE);
    return TRUE;
}

bool facts_of_disk_file(HANDLE handle, FileFacts& facts, SystemError& error) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        error = GetLastError();
        return false;
    }
    facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.regular = !facts.directory;
    facts.size =
        facts.regular ? static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow) : 0;
    facts.device = info.dwVolumeSerialNumber;
    facts.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return true;
}

}  // namespace

std::size_t allocated_size(void* block) {
    return ::_msize(block);
}

bool runs_decompressors() {
    return false;
}

bool make_pipe(OwnedHandle& reading, OwnedHandle& writing, SystemError& error) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, PIPE_SIZE)) {
        error = GetLastError();
        return false;
    }
    reading.reset(as_file_handle(read_end));
    writing.reset(as_file_handle(write_end));
    return true;
}

bool start_child(const std::string&, const std::vector<std::string>&, FileHandle, FileHandle, StartedChild&,
                 SystemError& error) {
    error = ERROR_NOT_SUPPORTED;
    return false;
}

bool child_running(ChildId) {
    return false;
}

void kill_child(ChildId) {}

ChildEnd reap_child(ChildId) {
    ChildEnd end;
    end.exited = true;
    return end;
}

void end_all_children() {}

OwnedHandle make_error_capture() {
    return OwnedHandle();
}

std::string child_error_text(FileHandle, std::size_t) {
    return {};
}

bool facts_of_file(FileHandle handle, FileFacts& facts, SystemError& error) {
    facts = FileFacts{};
    const DWORD type = GetFileType(as_handle(handle));
    if (type == FILE_TYPE_DISK) {
        return facts_of_disk_file(as_handle(handle), facts, error);
    }
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
        error = GetLastError();
        return false;
    }
    // A pipe or a console: no file of the disk, and none that another
    // handle could name; the handle's value tells it apart.
    facts.inode = static_cast<std::uint64_t>(handle);
    return true;
}

bool facts_of_name(const std::string& name, FileFacts& facts, SystemError& error) {
    HANDLE opened = CreateFileW(to_utf16(name).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    const OwnedHandle owner(as_file_handle(opened));
    return facts_of_file(owner.get(), facts, error);
}

std::ptrdiff_t read_file_start(FileHandle handle, char* destination, std::size_t size, SystemError& error) {
    if (GetFileType(as_handle(handle)) != FILE_TYPE_DISK) {
        return NOT_SEEKABLE;
    }
    // A read at an offset moves a synchronous handle's offset too: it is
    // put back where it stood.
    LARGE_INTEGER zero{};
    LARGE_INTEGER was{};
    if (!SetFilePointerEx(as_handle(handle), zero, &was, FILE_CURRENT)) {
        error = GetLastError();
        return -1;
    }
    OVERLAPPED at_start{};
    DWORD got = 0;
    const DWORD wanted = size > INT_MAX ? INT_MAX : static_cast<DWORD>(size);
    const bool read = ReadFile(as_handle(handle), destination, wanted, &got, &at_start) != 0;
    const DWORD failure = read ? NO_ERROR : GetLastError();
    (void)SetFilePointerEx(as_handle(handle), was, nullptr, FILE_BEGIN);
    if (!read && failure != ERROR_HANDLE_EOF) {
        error = failure;
        return -1;
    }
    return static_cast<std::ptrdiff_t>(got);
}

std::ptrdiff_t peek_pipe(FileHandle handle, char* destination, std::size_t size, SystemError& error) {
    if (GetFileType(as_handle(handle)) != FILE_TYPE_PIPE) {
        return NOT_SEEKABLE;
    }
    // PeekNamedPipe does not wait: it is asked again until the bytes are
    // there or the writer has gone.
    const DWORD wanted = size > INT_MAX ? INT_MAX : static_cast<DWORD>(size);
    for (;;) {
        DWORD got = 0;
        DWORD available = 0;
        if (!PeekNamedPipe(as_handle(handle), destination, wanted, &got, &available, nullptr)) {
            const DWORD failure = GetLastError();
            if (failure == ERROR_NOT_SUPPORTED || failure == ERROR_INVALID_FUNCTION) {
                // A pipe that cannot be looked into (wine's view of a Unix
                // FIFO): read as it comes, unpacked.
                return NOT_SEEKABLE;
            }
            if (failure == ERROR_BROKEN_PIPE) {
                // The writer has gone: what it left is read as it comes.
                return PeekNamedPipe(as_handle(handle), destination, wanted, &got, nullptr, nullptr) ? got : 0;
            }
            error = failure;
            return -1;
        }
        if (got >= wanted) {
            return static_cast<std::ptrdiff_t>(got);
        }
        Sleep(1);
    }
}

FileHandle duplicate_standard_input(SystemError& error) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_INPUT_HANDLE), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        error = GetLastError();
        return INVALID_FILE_HANDLE;
    }
    return as_file_handle(copy);
}

std::int64_t file_offset(FileHandle handle) {
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    if (GetFileType(as_handle(handle)) != FILE_TYPE_DISK ||
        !SetFilePointerEx(as_handle(handle), zero, &position, FILE_CURRENT)) {
        return -1;
    }
    return static_cast<std::int64_t>(position.QuadPart);
}

std::string find_on_path(std::string_view) {
    return {};  // no decompressor is started here
}

unsigned usable_processors() {
    // The processors of the process's affinity, within its processor group;
    // a system of several groups (more than 64 processors) gives each
    // process one group at a time.
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
    }
    const DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return active > 0 ? static_cast<unsigned>(active) : 1u;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words == nullptr) {
        return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    }
    std::vector<std::string> arguments;
    for (int index = 1; index < count; ++index) {
        arguments.push_back(to_utf8(words[index], std::wcslen(words[index])));
    }
    LocalFree(words);
    return arguments;
}

std::string temporary_folder() {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) {
        return ".";
    }
    std::string text = to_utf8(folder, length);
    if (text.size() > 1 && (text.back() == '\\' || text.back() == '/') && text[text.size() - 2] != ':') {
        text.pop_back();
    }
    return text;
}

FileHandle standard_output() {
    return as_file_handle(GetStdHandle(STD_OUTPUT_HANDLE));
}

FileHandle standard_error() {
    return as_file_handle(GetStdHandle(STD_ERROR_HANDLE));
}

bool is_terminal(FileHandle handle) {
    DWORD mode = 0;
    return GetConsoleMode(as_handle(handle), &mode) != 0;
}

void block_stop_signals() {
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_control, TRUE);
    // The progress line is drawn with a carriage return and "ESC [ K":
    // the console is asked to read such sequences (Windows 10 and later).
    HANDLE error_output = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(error_output, &mode)) {
        SetConsoleMode(error_output, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

int wait_for_stop_signal() {
    WaitForSingleObject(stop_event, INFINITE);
    return static_cast<int>(stop_signal);
}

void end_by_signal(int) {
    // As the system ends a process that does not handle Ctrl+C, at once:
    // no handler or destructor runs, and every handle closes (a new output
    // marked for deletion goes with them).
    // CONTROL_C_EXIT (STATUS_CONTROL_C_EXIT) is what a process ended by
    // Ctrl+C ends with when nothing handles it.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(CONTROL_C_EXIT));
    std::_Exit(1);
}

std::string signal_name(int signal_number) {
    switch (signal_number) {
        case SIGINT:
            return "INT";
        case BREAK_SIGNAL:
            return "BREAK";
        case HANG_UP_SIGNAL:
            return "HUP";
        default:
            return "?";
    }
}

void return_free_memory() {
    (void)_heapmin();  // the C runtime's heap gives its free blocks back to Windows
}

void keep_freed_memory() {}  // the C runtime's heap keeps what is freed

}  // namespace wiki_filter
