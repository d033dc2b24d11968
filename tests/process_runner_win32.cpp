// File: process_runner_win32.cpp
//
// process_runner.hpp on Windows: CreateProcessW with the program's standard
// output and standard error on anonymous pipes, each drained by a thread so
// that a program never stalls on a full pipe. Named pipes at file paths exist
// only under wine, as FIFOs made and removed by the Unix side's own tools.

#include "process_runner.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <future>
#include <thread>

namespace fs = std::filesystem;

namespace wiki_filter {

struct ProcessState {
    HANDLE process = nullptr;
    std::future<std::string> out;
    std::future<std::string> err;
    std::string failure;  // why the program could not be started
};

namespace {

std::string to_utf8(std::wstring_view text) {
    int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr, nullptr);
    return result;
}

std::wstring to_wide(std::string_view text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

std::string error_text(DWORD error) {
    wchar_t* text = nullptr;
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string result = "error " + std::to_string(error);
    if (text != nullptr) {
        result += ": " + to_utf8(std::wstring_view(text, length));
        LocalFree(text);
    }
    return result;
}

// One word of a command line, quoted so that the C runtime's argument
// parsing gives it back as it is: backslashes count only before a quote.
void append_quoted(std::wstring& line, const std::wstring& word) {
    if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) {
        line += word;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

// Everything that comes through `pipe` until its writers have all gone.
std::string drain(HANDLE pipe) {
    std::string bytes;
    char block[4096];
    DWORD got = 0;
    while (ReadFile(pipe, block, sizeof block, &got, nullptr) && got > 0) {
        bytes.append(block, got);
    }
    CloseHandle(pipe);
    return bytes;
}

// A pipe whose writing end the child inherits; the reading end stays here.
bool make_capture_pipe(HANDLE& reading, HANDLE& writing) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    if (!CreatePipe(&reading, &writing, &inheritable, 0)) {
        return false;
    }
    SetHandleInformation(reading, HANDLE_FLAG_INHERIT, 0);
    return true;
}

bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The Windows path of a file of wine's Unix side, e.g. "Z:\usr\bin\mkfifo";
// empty outside wine.
std::string wine_dos_path(const char* unix_path) {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    FARPROC found = kernel32 != nullptr ? GetProcAddress(kernel32, "wine_get_dos_file_name") : nullptr;
    if (found == nullptr) {
        return {};
    }
    // Through void(*)(), the one function type that converts without a warning.
    using DosFileName = wchar_t*(CDECL*)(const char*);
    auto dos_file_name = reinterpret_cast<DosFileName>(reinterpret_cast<void (*)()>(found));
    wchar_t* name = dos_file_name(unix_path);
    if (name == nullptr) {
        return {};
    }
    std::string result = to_utf8(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// Runs one of wine's Unix tools in `directory`. Wine gives no exit status for
// a Unix program; its pipes close when it ends, which is what is waited for.
void run_unix_tool(const char* unix_path, const std::vector<std::string>& arguments, const fs::path& directory) {
    std::vector<std::string> command{wine_dos_path(unix_path)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    (void)run_process(command, directory);
}

bool name_exists(const fs::path& path) {
    // Wine reports no attributes for a FIFO, but lists it in its directory.
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path.wstring().c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(search);
    return true;
}

}  // namespace

void ProcessStateDeleter::operator()(ProcessState* state) const {
    if (state->process != nullptr) {
        TerminateProcess(state->process, 1);
        WaitForSingleObject(state->process, INFINITE);
        CloseHandle(state->process);
    }
    // The futures' threads end with the pipes; their destructors wait for them.
    delete state;
}

StartedProcess start_process(const std::vector<std::string>& command, const fs::path& directory) {
    StartedProcess process(new ProcessState);
    if (command.empty()) {
        process->failure = "no program given";
        return process;
    }
    std::wstring line;
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (i > 0) {
            line += L' ';
        }
        // The program's own path with the system's separators.
        append_quoted(line, i == 0 ? fs::path(to_wide(command[0])).make_preferred().wstring() : to_wide(command[i]));
    }

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE empty_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (empty_input == INVALID_HANDLE_VALUE || !make_capture_pipe(out_read, out_write) ||
        !make_capture_pipe(err_read, err_write)) {
        process->failure = "cannot make the pipes: " + error_text(GetLastError());
        return process;  // a test run is short-lived: what is open here stays open
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = empty_input;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION started{};
    std::wstring working_directory = directory.wstring();
    // Only the main thread starts programs, and the ends kept here are not
    // inheritable, so a program inherits no other program's pipes.
    BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, working_directory.c_str(),
                             &startup, &started);
    DWORD failure = GetLastError();
    CloseHandle(empty_input);
    CloseHandle(out_write);
    CloseHandle(err_write);
    process->out = std::async(std::launch::async, drain, out_read);
    process->err = std::async(std::launch::async, drain, err_read);
    if (!ok) {
        process->failure = "cannot start " + command[0] + ": " + error_text(failure);
        return process;
    }
    CloseHandle(started.hThread);
    process->process = started.hProcess;
    return process;
}

std::intptr_t process_id(const StartedProcess& process) {
    return process->process != nullptr ? static_cast<std::intptr_t>(GetProcessId(process->process)) : -1;
}

ProcessResult finish_process(StartedProcess process, std::chrono::milliseconds limit) {
    ProcessResult result;
    std::string note;
    if (process->process != nullptr) {
        // Limits of 2^32 - 1 ms and more wait for ever.
        DWORD wait = limit.count() >= INFINITE ? INFINITE : static_cast<DWORD>(limit.count());
        if (WaitForSingleObject(process->process, wait) == WAIT_TIMEOUT) {
            TerminateProcess(process->process, 1);
            WaitForSingleObject(process->process, INFINITE);
            note = "(killed: still running after " + std::to_string(limit.count()) + " ms)";
        } else if (DWORD code = 0; GetExitCodeProcess(process->process, &code)) {
            result.status = static_cast<int>(code);
        }
        CloseHandle(process->process);
        process->process = nullptr;
    }
    result.out = process->out.valid() ? process->out.get() : "";
    result.err = process->failure + (process->err.valid() ? process->err.get() : "") + note;
    return result;
}

ProcessResult run_process(const std::vector<std::string>& command, const fs::path& directory) {
    return finish_process(start_process(command, directory));
}

std::string why_no_named_pipes() {
    if (!under_wine()) {
        return "Windows has no named pipes at file paths (only wine reaches the FIFOs of its Unix side)";
    }
    if (wine_dos_path("/usr/bin/mkfifo").empty() || wine_dos_path("/bin/rm").empty()) {
        return "mkfifo and rm of wine's Unix side not found";
    }
    return {};
}

PipeFeed::PipeFeed(fs::path path) : path_(std::move(path)) {
    failure_ = why_no_named_pipes();
    if (!failure_.empty()) {
        return;
    }
    run_unix_tool("/usr/bin/mkfifo", {to_utf8(path_.filename().wstring())}, path_.parent_path());
    made_ = true;
    // Reading and writing, as on POSIX: the open then waits for no reader.
    // Opened until it succeeds, since the Unix tool's end is not waited for.
    HANDLE pipe = INVALID_HANDLE_VALUE;
    (void)wait_until([&] {
        pipe = CreateFileW(path_.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return pipe != INVALID_HANDLE_VALUE;
    });
    if (pipe == INVALID_HANDLE_VALUE) {
        failure_ = "cannot open the FIFO " + to_utf8(path_.wstring()) + ": " + error_text(GetLastError());
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(pipe);
}

PipeFeed::~PipeFeed() {
    close();
    if (made_) {
        // Wine can neither delete a FIFO nor, in std::filesystem::remove_all,
        // get past one: the Unix side removes it, and it must be gone before
        // the scratch directory is removed.
        run_unix_tool("/bin/rm", {"-f", to_utf8(path_.filename().wstring())}, path_.parent_path());
        (void)wait_until([&] { return !name_exists(path_); });
    }
}

bool PipeFeed::write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (handle_ == -1) {
            return false;
        }
        DWORD written = 0;
        DWORD wanted = bytes.size() > 65536 ? 65536 : static_cast<DWORD>(bytes.size());
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), wanted, &written, nullptr) || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

void PipeFeed::close() {
    if (handle_ != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = -1;
    }
}

std::string make_symbolic_link(const fs::path& target, const fs::path& link) {
    if (!CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        return "CreateSymbolicLinkW: " + error_text(GetLastError());
    }
    if (!name_exists(link)) {
        // Wine 8's CreateSymbolicLinkW reports success and makes nothing.
        // (A link made by its Unix side would be followed, but once its
        // target is gone, std::filesystem::remove_all under wine loops on it.)
        return "CreateSymbolicLinkW reported success but made no link";
    }
    return {};
}

}  // namespace wiki_filter
