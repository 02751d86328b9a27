// The command line of tavikflash: one command, its argument and the options, which may stand
// before or after the command.
#pragma once

#include "device_run.h"
#include "usb_library.h"

#include <optional>
#include <string>
#include <vector>

struct Request {
    Command command = Command::List;
    std::string path; // the image of program and verify, the file of read
    DeviceSelection device;
    std::uint32_t offset = 0;
    bool offsetGiven = false; // program and verify: the image goes there
    std::optional<std::uint32_t> length;
    ProtectionChange protection; // protect
    bool unprotect = false;      // program, erase: lift the protection for the run
    bool chip = false;
    bool all = false;
    bool modules = false;                   // list the modules
    std::vector<std::string> moduleSerials; // program or verify these modules at once
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    bool force = false;
    bool full = false;
    bool dialogProtocol = false;
    double spiClock = batched::SET_UP_MEGAHERTZ;
    unsigned answerTimeoutMs = 5000;
    // Where the runs' records go: --record, else TAVIKFLASH_RECORD; empty for nowhere. It may
    // hold a password: records::Destination says what can be shown.
    std::string record;
    bool recordRequired = false; // a run whose record was lost fails
    bool again = false;          // station: program anew a module that holds the image already
    std::size_t count = 0;       // station: stop once this many modules are done; 0: never
    std::string logDir;          // station: each run's log in a file of its own there
    std::string since;           // records: as records::normalizeTime gives it
    bool csv = false;            // records
    bool recordsSync = false;    // records sync
    // --usb, else TAVIKFLASH_USB, else auto.
    UsbChoice usb = UsbChoice::Auto;
};

// What is wrong with a command line, for the JSON answer.
struct CommandLineProblem {
    std::string message;           // empty when nothing is wrong
    const char* command = nullptr; // the command named, if any
};

// Empty with request filled to go on; else how the run ends here: Done after --help and
// --version, Usage for a command line that is wrong, with its message printed and given in
// problem (request.json then says whether --json was asked for).
std::optional<RunStatus> parseCommandLine(int argc, const char* const* argv, Request& request,
                                          CommandLineProblem& problem);
