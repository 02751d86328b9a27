// The operating-system layer: library loading, files and folders, the image block's memory, the
// console, and the system's words for its errors. Linux and Windows keep the same interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace platform {

#ifdef _WIN32
using NativeChar = wchar_t;
#else
using NativeChar = char;
#endif

using LibraryHandle = void*;
using Symbol = void (*)();

// FTDI's D2XX library under the platform's own name.
const NativeChar* d2xxLibraryName();

// The open-source USB backend's library at its fixed place beside the running program (the
// installed layout's private library folder, which the build tree mirrors); empty where the
// platform has none. Never a path from the environment: a library must not come from a place
// that someone else can write.
std::basic_string<NativeChar> libftdiBackendPath();

// Loads a library by file name from the system's trusted locations only (never the current
// directory); null when it cannot be loaded. A loaded library is never unloaded.
LibraryHandle loadLibrary(const NativeChar* name);

// Why the last loadLibrary or findSymbol on this thread failed, in the system's words; empty when
// it says nothing.
std::string libraryError();

// Looks up an exported entry point by its 8-bit name; null when absent.
Symbol findSymbol(LibraryHandle library, const char* name);

// Large zero-filled memory whose pages are only backed once touched; null when unavailable.
void* reserveZeroedMemory(std::size_t size);
void releaseMemory(void* block, std::size_t size);
// Gives the block's pages back to the system: it stays reserved and usable, but what it held is
// no longer kept (Linux reads it as zero again).
void discardMemory(void* block, std::size_t size);

// Where a read's bytes go. Opened before the flash is read, so that a destination that cannot be
// written is refused before anything else is done. A regular file or a name not yet taken (or a
// symbolic link to either, which is followed to its target) gets all the bytes or stays as it was:
// they go into a new file beside it, under a name no longer than its own, which is renamed over it
// once everything is on the disk; should the run end first, that file is removed. "-" (standard
// output), a pipe, a terminal or a device is written directly.
class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // 0, or the system's error code.
    int open(const NativeChar* path);
    // Writes the whole content and puts it in place; 0, or the system's error code (the
    // destination then stays as it was, where it is a file).
    int commit(const void* data, std::size_t size);

  private:
    void discard();

#ifdef _WIN32
    void* handle = nullptr;
    bool ownHandle = false;
    std::wstring target, partial;
#else
    int descriptor = -1;
    bool ownDescriptor = false;
    std::string target, partial;
#endif
};

// The name of the file a replacement is written into before it is renamed: in the same folder,
// never longer than the name it replaces (a name the file system just accepts must not fail for
// the suffix), and different for each attempt as far as the name's length allows (a one-letter
// name can be the name itself); empty once the attempts are used up.
template <typename Text> Text partialName(const Text& name, unsigned attempt) {
    constexpr const char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    constexpr unsigned KINDS = sizeof DIGITS - 1;
    if (name.empty() || attempt >= KINDS * KINDS)
        return Text();
    Text candidate;
    if (name.size() > 1)
        candidate.push_back('.');
    candidate.push_back(static_cast<typename Text::value_type>(DIGITS[attempt % KINDS]));
    candidate.push_back(static_cast<typename Text::value_type>(DIGITS[attempt / KINDS]));
    candidate.push_back('~');
    candidate += name;
    candidate.resize(name.size());
    return candidate;
}

// A file opened for reading; closed when the object goes.
class InputFile {
  public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // 0, or the operating system's error code. Others may write the file meanwhile, not read it,
    // where the platform has share modes. Only a regular file is opened: a directory, a device, a
    // pipe or a socket is refused at once, without waiting for anything at the other end.
    int open(const NativeChar* path);

    // Reads from the current position until the end of the file or `capacity` bytes, whichever
    // comes first; a short read is not taken as the end. 0 or the system's error code; `delivered`
    // holds the count stored either way.
    int read(void* buffer, std::size_t capacity, std::size_t& delivered);

    void close();

  private:
#ifdef _WIN32
    void* handle = nullptr;
#else
    int descriptor = -1;
#endif
};

// What FTDI's library signals when a channel receives data (FT_SetEventNotification): on Linux a
// structure the caller owns, a condition variable, its mutex and an int, in that order; on Windows
// an event object.
class ReceiveEvent {
  public:
    ReceiveEvent();
    ~ReceiveEvent();
    ReceiveEvent(const ReceiveEvent&) = delete;
    ReceiveEvent& operator=(const ReceiveEvent&) = delete;

    // The argument FT_SetEventNotification takes.
    void* libraryArgument();

    struct Wait {
        bool ready = false;
        bool waited = false;
        bool signalled = false; // the wait ended by a signal, not by its limit
    };
    // Asks ready() with the event held, so that no signal can come between the question and the
    // wait; when the answer is no, waits for a signal for at most limit and asks again. The
    // library takes the event's lock to signal, so ready() must not close the channel or change
    // its notification.
    template <typename Ready> Wait waitUnless(Ready ready, std::chrono::microseconds limit) {
        Wait wait;
        hold();
        wait.ready = ready();
        if (!wait.ready) {
            wait.waited = true;
            wait.signalled = waitForSignal(limit);
            wait.ready = ready();
        }
        letGo();
        return wait;
    }

  private:
    void hold();
    void letGo();
    bool waitForSignal(std::chrono::microseconds limit);

#ifdef _WIN32
    void* event = nullptr;
#else
    struct {
        pthread_cond_t condition;
        pthread_mutex_t mutex;
        int value;
    } shared{};
#endif
};

// Text in UTF-8, the tool's own encoding, as the system's file interface takes it, and back.
std::basic_string<NativeChar> nativeText(const std::string& text);
std::string utf8Text(const std::basic_string<NativeChar>& text);

// The program's arguments in UTF-8, whatever the console's code page (Windows hands main its
// arguments in the ANSI code page, which cannot hold every file name).
std::vector<std::string> utf8Arguments(int argc, char** argv);

// An environment variable's value in UTF-8; empty when it is not set.
std::string environment(const char* name);

// The system's words for an error code this layer returned (errno on POSIX, a Windows error
// code there).
std::string errorText(int code);
// Whether a code this layer returned says that a file or a folder on its path does not exist.
bool isMissingFile(int code);

// The machine's name; "unknown" when the system gives none.
std::string hostName();

// The time's calendar fields in UTC.
std::tm utcCalendar(std::time_t time);

// The folder where a user's programs keep their state (XDG_STATE_HOME or ~/.local/state; on
// Windows the local application data folder); empty when the system names none. XDG_STATE_HOME
// counts on Windows too, so that a test can point every platform at a folder of its own.
std::string stateHome();

// Makes the folder and every folder above it that is missing, readable by the user alone where
// folders have modes; a folder that exists already is as good.
void makeFolders(const std::string& path);

// Puts the folder's entries on the disk (its file names, once a file was made or removed there);
// 0 or the system's error code. Windows keeps them on its own.
int syncFolder(const std::string& path);

// A text file opened for writing from its start, by its UTF-8 name; null, error set to the
// system's code, when it cannot be.
std::FILE* openForWriting(const std::string& path, int& error);

// Whether a file or folder of that UTF-8 name exists.
bool pathExists(const std::string& path);

// Removes a file; 0 when it is gone or never was, else the system's error code.
int removeFile(const std::string& path);

// Whether the stream goes to a terminal (a console on Windows).
bool isTerminal(std::FILE* stream);

struct TerminalSize {
    unsigned rows = 0;
    unsigned columns = 0;
};
// The terminal's size; zero rows and columns when the stream has none.
TerminalSize terminalSize(std::FILE* stream);

// Lets the stream's terminal take the control sequences that redraw lines (Windows' console takes
// them only in its virtual-terminal mode); false when it cannot.
bool enableTerminalSequences(std::FILE* stream);

// Calls request, once for each time the user or the system asks the program to stop (Ctrl-C and
// SIGTERM; on Windows Ctrl-C, Ctrl-Break, closing the console, logging off and shutting down).
// request may do no more than set a lock-free atomic flag: it runs in a signal handler or on a
// thread of the system's.
void onStopRequest(void (*request)());

} // namespace platform
