/*
 * Implements the platform layer with Win32 calls: library loading, memory, files, an event to wait
 * on, text conversion, folders, console queries and stop requests. Text is UTF-8 in narrow strings
 * and UTF-16 at the system's border, with nativeText and utf8Text converting between them. Output
 * to an ordinary path goes to a partial file beside the target, which commit renames over it,
 * while discard closes and deletes what was not committed. Failures mostly travel as Windows error
 * codes with 0 for success, which errorText turns into words.
 */
#include "platform.h"

#include <windows.h>

#include <io.h>

#include <cstdlib>
#include <string>

namespace platform {

const NativeChar* d2xxLibraryName() {
    return L"Ftd2xx.dll";
}

std::wstring libftdiBackendPath() {
    return {};
}

LibraryHandle loadLibrary(const NativeChar* name) {
    // Only the application's folder and the system folder: a library planted in the current
    // directory or on PATH must not be loaded.
    return LoadLibraryExW(name, nullptr,
                          LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Reads the thread's last error, so it has to follow the failed loadLibrary or findSymbol before
// another system call replaces the code. An empty string means no error was recorded.
std::string libraryError() {
    const DWORD error = GetLastError();
    return error != 0 ? errorText(static_cast<int>(error)) : std::string();
}

Symbol findSymbol(LibraryHandle library, const char* name) {
    return reinterpret_cast<Symbol>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void* reserveZeroedMemory(std::size_t size) {
    // Committed pages are zero and only get physical memory when first touched.
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

// MEM_RELEASE demands a size of 0 and the address VirtualAlloc returned; it gives back the whole
// reservation, which is why the size argument goes unused.
void releaseMemory(void* block, std::size_t) {
    if (block != nullptr)
        VirtualFree(block, 0, MEM_RELEASE);
}

// The range stays reserved and committed, so it can be written again without a new allocation, but
// its old contents can no longer be relied on, nor can it be assumed to read as zero.
void discardMemory(void* block, std::size_t size) {
    if (block == nullptr)
        return;
    // Reset pages are dropped instead of paged out; unlocking takes them out of the working set.
    VirtualAlloc(block, size, MEM_RESET, PAGE_READWRITE);
    VirtualUnlock(block, size);
}

namespace {

DWORD writeAll(HANDLE file, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        // WriteFile counts in 32 bits, so a larger size must be split or the cast would cut it
        // off: 2.5 GiB goes out as requests of 1, 1 and 0.5 GiB.
        const DWORD request = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD put = 0;
        if (!WriteFile(file, bytes, request, &put, nullptr))
            return GetLastError();
        bytes += put;
        size -= put;
    }
    return 0;
}

// Creates the partial file in the target's own folder, so that the later rename stays on one
// volume. For "out\a.bin" the folder is "out\" and the name "a.bin"; without a separator the
// folder is empty. On failure it returns INVALID_HANDLE_VALUE with the reason in the last error,
// and partial is left as it was.
HANDLE createPartial(const std::wstring& target, std::wstring& partial) {
    const std::size_t slash = target.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? L"" : target.substr(0, slash + 1);
    const std::wstring name = target.substr(folder.size());
    for (unsigned attempt = 0;; ++attempt) {
        const std::wstring candidate = partialName(name, attempt);
        if (candidate.empty()) {
            SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        // Writing under the final name would expose unfinished output as the target.
        if (candidate == name)
            continue;
        HANDLE file = CreateFileW((folder + candidate).c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            partial = folder + candidate;
            return file;
        }
        // Only a name already taken is worth another attempt; CREATE_NEW reports it instead of
        // opening someone else's file. Other errors end the search.
        if (GetLastError() != ERROR_FILE_EXISTS)
            return INVALID_HANDLE_VALUE;
    }
}

} // namespace

OutputFile::~OutputFile() {
    discard();
}

// Drops whatever an earlier open left, then picks one of three outputs: standard output for "-", a
// device opened directly, or a partial file. Only the last sets partial, and that is how commit
// knows there is something to rename.
int OutputFile::open(const NativeChar* path) {
    discard();
    target = path;
    if (target == L"-") {
        // The process's own handle is borrowed: ownHandle stays false, so discard does not close
        // it.
        handle = GetStdHandle(STD_OUTPUT_HANDLE);
        return handle != nullptr && handle != INVALID_HANDLE_VALUE
                   ? 0
                   : static_cast<int>(GetLastError());
    }
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return ERROR_DIRECTORY;
    const bool device =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DEVICE) != 0;
    HANDLE file = device ? CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr)
                         : createPartial(target, partial);
    if (file == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    handle = file;
    ownHandle = true;
    return 0;
}

// Writes the data and, for a partial file, puts it in the target's place. The first error skips
// the steps after it and is the one returned. Either way the object ends up closed, so another
// commit needs a new open.
int OutputFile::commit(const void* data, std::size_t size) {
    HANDLE file = static_cast<HANDLE>(handle);
    DWORD error = writeAll(file, static_cast<const unsigned char*>(data), size);
    if (!partial.empty()) {
        // The contents are flushed before the rename, so the target's name does not move to data
        // still waiting in the system's cache.
        if (error == 0 && !FlushFileBuffers(file))
            error = GetLastError();
        // The file was opened without sharing, so it must be closed before it can be renamed.
        // Clearing ownHandle keeps discard from closing the handle twice.
        CloseHandle(file);
        ownHandle = false;
        if (error == 0 && !MoveFileExW(partial.c_str(), target.c_str(),
                                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            error = GetLastError();
        // The partial name no longer exists after the rename. After an error it stays set, and
        // discard below deletes the file.
        if (error == 0)
            partial.clear();
    }
    discard();
    return static_cast<int>(error);
}

// Closes before deleting, since the unshared handle would block the deletion. The reset at the end
// makes a repeated call do nothing.
void OutputFile::discard() {
    if (ownHandle)
        CloseHandle(static_cast<HANDLE>(handle));
    if (!partial.empty())
        DeleteFileW(partial.c_str());
    handle = nullptr;
    ownHandle = false;
    partial.clear();
}

InputFile::~InputFile() {
    close();
}

int InputFile::open(const NativeChar* path) {
    close();
    // Looked at before the open, which on a device may already act on it.
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return static_cast<int>(GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return ERROR_DIRECTORY;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0)
        return ERROR_BAD_FILE_TYPE;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    // A pipe or a console would hold a read for as long as nothing comes from its other end.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return ERROR_BAD_FILE_TYPE;
    }
    handle = file;
    return 0;
}

// Fills the buffer over as many reads as it takes. A return of 0 with delivered below capacity
// means the end of the file; after an error, delivered still counts the bytes that arrived before
// it.
int InputFile::read(void* buffer, std::size_t capacity, std::size_t& delivered) {
    delivered = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (delivered < capacity) {
        const std::size_t remaining = capacity - delivered;
        const DWORD request = remaining > 0x40000000u ? 0x40000000u : static_cast<DWORD>(remaining);
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(handle), bytes + delivered, request, &got, nullptr))
            return static_cast<int>(GetLastError());
        if (got == 0)
            break;
        delivered += got;
    }
    return 0;
}

void InputFile::close() {
    if (handle != nullptr)
        CloseHandle(static_cast<HANDLE>(handle));
    handle = nullptr;
}

// An auto-reset event: each signal ends one wait, and a signal that came before the wait ends it
// at once.
ReceiveEvent::ReceiveEvent() : event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

ReceiveEvent::~ReceiveEvent() {
    if (event != nullptr)
        CloseHandle(static_cast<HANDLE>(event));
}

void* ReceiveEvent::libraryArgument() {
    return event;
}

void ReceiveEvent::hold() {}

void ReceiveEvent::letGo() {}

bool ReceiveEvent::waitForSignal(std::chrono::microseconds limit) {
    // Rounds up to whole milliseconds, so a short wait does not turn into a mere poll: 1 µs gives
    // 1 ms, 1001 µs gives 2 ms, and 0 stays 0.
    const auto milliseconds = static_cast<DWORD>((limit.count() + 999) / 1000);
    return event != nullptr &&
           WaitForSingleObject(static_cast<HANDLE>(event), milliseconds) == WAIT_OBJECT_0;
}

std::wstring nativeText(const std::string& text) {
    if (text.empty())
        return {};
    const int size = static_cast<int>(text.size());
    // The first call only measures. Because the size is passed explicitly, no terminating null is
    // counted and nulls inside the text are kept.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string utf8Text(const std::wstring& text) {
    if (text.empty())
        return {};
    const int size = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

// Takes the arguments from the wide command line, because argv has already been converted to the
// process's code page and may have lost characters. argv serves only when the split fails.
std::vector<std::string> utf8Arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i)
        arguments.push_back(utf8Text(wide[i]));
    LocalFree(wide);
    return arguments;
}

// An unset variable and an empty one look the same to the caller.
std::string environment(const char* name) {
    const wchar_t* value = _wgetenv(nativeText(name).c_str());
    return value != nullptr ? utf8Text(value) : "";
}

std::string errorText(int code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer; LocalFree below releases it. IGNORE_INSERTS leaves placeholders such as %1 alone,
    // as there are no arguments to fill them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring words = length > 0 ? std::wstring(text, length) : std::wstring();
    LocalFree(text);
    // The system's sentences end in a full stop and a line break, which a message goes on after.
    while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' ||
                              words.back() == L'.' || words.back() == L' '))
        words.pop_back();
    return words.empty() ? "Windows error " + std::to_string(code) : utf8Text(words);
}

bool isMissingFile(int code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

std::string hostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size))
        return "unknown";
    return utf8Text(std::wstring(name, size));
}

std::tm utcCalendar(std::time_t time) {
    std::tm fields{};
    // Microsoft's gmtime_s takes the result first and the time second, the reverse of C11's.
    gmtime_s(&fields, &time);
    return fields;
}

std::string stateHome() {
    if (const std::string state = environment("XDG_STATE_HOME"); !state.empty())
        return state;
    return environment("LOCALAPPDATA");
}

// Creates each parent in turn, then the folder itself: "C:\a\b" tries "C:", "C:\a" and "C:\a\b".
// Failures are not reported.
void makeFolders(const std::string& path) {
    const std::wstring wide = nativeText(path);
    // The first separator after a drive ("C:\") or a share's name starts no folder of its own.
    for (std::size_t slash = wide.find_first_of(L"\\/", 1); slash != std::wstring::npos;
         slash = wide.find_first_of(L"\\/", slash + 1))
        CreateDirectoryW(wide.substr(0, slash).c_str(), nullptr); // an existing folder is as good
    CreateDirectoryW(wide.c_str(), nullptr);
}

int syncFolder(const std::string&) {
    return 0;
}

std::FILE* openForWriting(const std::string& path, int& error) {
    std::FILE* file = _wfopen(nativeText(path).c_str(), L"w");
    // _doserrno holds the Windows code rather than the C errno, so it suits errorText and
    // isMissingFile.
    error = file != nullptr ? 0 : static_cast<int>(_doserrno);
    return file;
}

bool pathExists(const std::string& path) {
    return GetFileAttributesW(nativeText(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

int removeFile(const std::string& path) {
    if (DeleteFileW(nativeText(path).c_str()))
        return 0;
    const int error = static_cast<int>(GetLastError());
    // A file that is already gone counts as removed.
    return isMissingFile(error) ? 0 : error;
}

namespace {

HANDLE consoleOf(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

} // namespace

bool isTerminal(std::FILE* stream) {
    DWORD mode = 0;
    // The mode itself is not used: the call fails for a file or a pipe, and that answers the
    // question.
    return GetConsoleMode(consoleOf(stream), &mode) != 0;
}

TerminalSize terminalSize(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(consoleOf(stream), &info))
        return {};
    // The window's edges are inclusive, hence the 1: Top 0 and Bottom 29 make 30 rows. The visible
    // window is measured, not the scroll-back buffer.
    return {static_cast<unsigned>(info.srWindow.Bottom - info.srWindow.Top + 1),
            static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1)};
}

bool enableTerminalSequences(std::FILE* stream) {
    const HANDLE console = consoleOf(stream);
    DWORD mode = 0;
    if (!GetConsoleMode(console, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

namespace {

// Where the handler reports a request: set once, before the handler is installed.
void (*stopRequest)() = nullptr;

// The system ends the process once the handler of a closing console, a log-off or a shut-down
// returns (or after some seconds in any case), so that handler holds on while the run stops at
// its next safe point and the process ends.
constexpr DWORD GRACE_BEFORE_CLOSE_MS = 4500;

// The system runs this on a thread of its own, so the stopRequest function must cope with running
// alongside the rest of the program. Returning TRUE keeps the default handler from ending the
// process on Ctrl+C.
BOOL WINAPI onConsoleEvent(DWORD event) {
    stopRequest();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        Sleep(GRACE_BEFORE_CLOSE_MS);
    return TRUE;
}

} // namespace

void onStopRequest(void (*request)()) {
    stopRequest = request;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

} // namespace platform
