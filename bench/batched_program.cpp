// Programs an XC7K325T-sized image through the batched protocol on the simulated module from three
// starting states (erased flash, another image, the same image) at 6 and 30 MHz, and through the
// dialog's own phases for comparison, and prints what each run cost: modeled hardware seconds per
// phase, USB writes and reads per page, the ratio of modeled time to the parts' own time, and the
// tool's CPU time. Then a MultiBoot update: a 4 MiB image programmed at 0x800000 over another one,
// beside a golden image at 0, its last sector partial, and what keeping that sector's other bytes
// cost, with and without the recovery journal the tool keeps them in meanwhile. Built a second time
// as batched_program_libftdi, it does the same through the open-source backend, the real libftdi1
// and libusb, against the module's USB-level model in the same process, and counts USB requests and
// the chip's bulk-in packets per page instead of D2XX calls. Then one part of each family the
// module may carry (and one known only by its SFDP) programmed with the same image at both clocks,
// what finding a part through its SFDP costs at start, and a 32 MiB image on a 256 Mbit part.
#include "batched_protocol.h"
#include "engine_link.h"
#include "ftsim.h"
#include "morvatConfig.h"
#include "recovery_journal.h"
#include "sample_image.h"
#include "scratch_folder.h"
#include "sfdp.h"

#ifdef BENCH_USB_LEVEL
#include "ftsim_usb.h"
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t IMAGE_LENGTH = 11443612; // an XC7K325T's full bitstream
constexpr std::uint32_t OTHER_DESIGN_SEED = 0x1234567;

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

ftsim_stats statsNow() {
    ftsim_stats now{};
    ftsim_get_stats(&now);
    return now;
}

std::vector<std::uint8_t> sampleImage(std::uint32_t seed, std::uint32_t length = IMAGE_LENGTH) {
    // 101 words a frame, cut to the length.
    std::vector<unsigned char> bytes = sample_image::make(length / 404 + 1, seed);
    bytes.resize(length);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The parts on the bench use dedicated opcodes for four address bytes, never a 4-byte mode.
unsigned addressBytes(std::uint8_t opcode) {
    constexpr std::uint8_t THREE[] = {0x02, 0x03, 0x0B, 0x20, 0x52, 0xD8};
    constexpr std::uint8_t FOUR[] = {0x12, 0x13, 0x0C, 0x21, 0x5C, 0xDC};
    const auto among = [opcode](const auto& opcodes) {
        return std::find(std::begin(opcodes), std::end(opcodes), opcode) != std::end(opcodes);
    };
    return among(THREE) ? 3 : among(FOUR) ? 4 : 0;
}

// The serial clock the flash commands in [first, last) needed: their opcode, address and data
// bytes, without the idle clocks a protocol spends waiting with chip select released.
double commandClockSeconds(std::size_t first, std::size_t last, double megahertz) {
    std::uint64_t bytes = 0;
    for (std::size_t i = first; i < last; ++i) {
        ftsim_flash_command command{};
        ftsim_flash_command_at(i, &command);
        bytes += 1 + addressBytes(command.opcode) + command.length;
    }
    return bytes * 8 / (megahertz * 1e6);
}

// What a stretch cost on the USB: D2XX writes and reads, or at the USB level the requests made and
// the packets the chip sent.
struct UsbCounts {
    std::uint64_t first = 0, second = 0;
};

UsbCounts usbNow(const ftsim_stats& stats) {
#ifdef BENCH_USB_LEVEL
    (void)stats;
    return {ftsim_usb_request_count(0), ftsim_usb_packets_in(0)};
#else
    return {stats.usb_writes, stats.usb_reads};
#endif
}

struct Stretch {
    std::string name;
    ftsim_stats before{}, after{};
    UsbCounts usbBefore{}, usbAfter{};
    std::size_t firstCommand = 0, lastCommand = 0;
    double cpuBefore = 0, cpuAfter = 0;
    int status = 0;
};

void begin(Stretch& stretch, const std::string& name) {
    stretch.name = name;
    stretch.before = statsNow();
    stretch.usbBefore = usbNow(stretch.before);
    stretch.firstCommand = ftsim_flash_command_count();
    stretch.cpuBefore = cpuSeconds();
}

void end(Stretch& stretch, int status) {
    stretch.cpuAfter = cpuSeconds();
    stretch.after = statsNow();
    stretch.usbAfter = usbNow(stretch.after);
    stretch.lastCommand = ftsim_flash_command_count();
    stretch.status = status;
}

// Collects one stretch per phase the protocol reports.
class BenchEngine : public morvatConfig {
  public:
    std::vector<Stretch> phases;
    std::vector<wxString> lines;
    void printLog(const wxString& message) override { lines.push_back(message); }
    void phaseStarted(const wxString& phase, std::uint64_t) override {
        phases.emplace_back();
        begin(phases.back(), phase.ToStdString());
    }
    void phaseEnded(int status) override { end(phases.back(), status); }
};

double seconds(std::uint64_t nanoseconds) {
    return nanoseconds / 1e9;
}

void printHeader() {
#ifdef BENCH_USB_LEVEL
    const char *first = "req/page", *second = "pkin/page";
#else
    const char *first = "wr/page", *second = "rd/page";
#endif
    std::printf("%-24s %-8s %6s %10s %10s %9s %9s %8s %9s %8s\n", "run", "phase", "result",
                "modeled s", "parts s", "ratio", "stat-rat", first, second, "cpu s");
}

// parts s: flash busy time plus the serial clock of the flash commands' bytes; ratio: modeled
// time over it. stat-rat: modeled time over busy time plus all serial clock, idle waits included,
// as the simulation's counters have them.
void printStretch(const std::string& run, const Stretch& s, double megahertz, std::uint64_t pages) {
    const auto delta = [&](std::uint64_t ftsim_stats::*field) {
        return s.after.*field - s.before.*field;
    };
    const double modeled = seconds(delta(&ftsim_stats::modeled_ns));
    const double busy = seconds(delta(&ftsim_stats::flash_busy_ns));
    const double parts = busy + commandClockSeconds(s.firstCommand, s.lastCommand, megahertz);
    const double counted = busy + seconds(delta(&ftsim_stats::serial_clock_ns));
    const double perPage = pages > 0 ? 1.0 / pages : 0.0;
    std::printf("%-24s %-8s %6d %10.2f %10.2f %9.3f %9.3f %8.2f %9.2f %8.2f\n", run.c_str(),
                s.name.c_str(), s.status, modeled, parts, parts > 0 ? modeled / parts : 0.0,
                counted > 0 ? modeled / counted : 0.0,
                (s.usbAfter.first - s.usbBefore.first) * perPage,
                (s.usbAfter.second - s.usbBefore.second) * perPage, s.cpuAfter - s.cpuBefore);
}

struct StartingState {
    const char* name;
    const std::vector<std::uint8_t>* held; // null: erased
};

bool maximumTimings = false;

// part: as FTSIM_FLASH_PART names it.
bool openModule(BenchEngine& engine, const char* part = "N25Q128") {
    engine.CloseDevice();
#ifdef BENCH_USB_LEVEL
    ftsim_usb_stop();
#endif
    ftsim_reset();
    ftsim_use_maximum_timings(maximumTimings);
    if (ftsim_set_flash_part(part) != 0)
        return false;
#ifdef BENCH_USB_LEVEL
    if (ftsim_usb_start() != 0)
        return false;
#endif
    return engine.scanDevices() == 0 && engine.deviceCount > 0 && engine.setupDevice(0) == 0;
}

void place(const StartingState& state) {
    if (state.held != nullptr)
        ftsim_flash_poke(0, state.held->data(), state.held->size());
}

bool flashHolds(const std::vector<std::uint8_t>& image) {
    std::vector<std::uint8_t> flash(image.size());
    ftsim_flash_peek(0, flash.data(), flash.size());
    return flash == image;
}

// The part as the tool finds it: its identification (all of it where the table needs it), its
// table entry or else its SFDP; told to the protocol. discovery: the stretch SFDP took.
std::optional<flash::Part> learnPart(flash::Protocol& protocol, Stretch& discovery) {
    flash::Identification read;
    if (protocol.readRegister(0x9F, read.bytes, flash::IDENTIFICATION_LENGTH) != 0)
        return std::nullopt;
    read.length = flash::IDENTIFICATION_LENGTH;
    std::optional<flash::Part> part = flash::findPart(read);
    if (!part) {
        begin(discovery, "sfdp");
        const flash::SfdpDiscovery found = flash::discoverSfdp(
            [&](std::uint32_t address, std::uint8_t* out, std::uint32_t length) {
                return protocol.readSfdp(address, out, length);
            },
            read);
        end(discovery, found.status);
        part = found.part;
    }
    if (part)
        protocol.usePart(*part, false);
    return part;
}

// A program run through the batched protocol, then one plain read of the image for scale.
// part: as FTSIM_FLASH_PART names it, shown in the run's name unless it is the N25Q128.
bool batchedRun(BenchEngine& engine, const std::vector<std::uint8_t>& image,
                const StartingState& state, double megahertz, const char* part = "N25Q128") {
    if (!openModule(engine, part))
        return false;
    place(state);
    EngineLink link(engine);
    batched::BatchedProtocol protocol(link);
    Stretch discovery;
    if (protocol.setClock(megahertz) != 0 || !learnPart(protocol, discovery))
        return false;
    engine.phases.clear();
    flash::RunReport report;
    Stretch whole;
    begin(whole, "total");
    const std::uint32_t length = static_cast<std::uint32_t>(image.size());
    end(whole, protocol.program(image.data(), length, {}, report));
    const std::vector<Stretch> phases = engine.phases;
    const std::string run = (std::strcmp(part, "N25Q128") == 0 ? "" : std::string(part) + " ") +
                            state.name + " @" + std::to_string(int(megahertz)) + " MHz";
    for (const Stretch& phase : phases)
        printStretch(run, phase, megahertz, report.pagesProgrammed);
    printStretch(run, whole, megahertz, report.pagesProgrammed);

    std::vector<std::uint8_t> readBack(length);
    engine.phases.clear();
    protocol.read(0, readBack.data(), length);
    const double readSeconds =
        seconds(engine.phases.back().after.modeled_ns - engine.phases.back().before.modeled_ns);
    const double total = seconds(whole.after.modeled_ns - whole.before.modeled_ns);
    std::printf("%-24s pages programmed %u, sectors erased %u, unchanged %u, without erase %u; "
                "one read of the image %.2f s, the run %.2f times that\n",
                run.c_str(), report.pagesProgrammed, report.sectorsErased, report.sectorsUnchanged,
                report.sectorsWithoutErase, readSeconds, total / readSeconds);
    return whole.status == 0 && flashHolds(image);
}

// The dialog's Program Flash: erase, program and verify with a chip-select pulse before each.
bool dialogRun(BenchEngine& engine, const std::vector<std::uint8_t>& image,
               const StartingState& state) {
    if (!openModule(engine))
        return false;
    place(state);
    std::memcpy(engine.imageBuffer, image.data(), image.size());
    engine.imageLength = IMAGE_LENGTH;
    const std::function<int()> phases[] = {[&] { return engine.eraseFlash(engine.imageLength); },
                                           [&] { return engine.programImage(); },
                                           [&] { return engine.verifyImage(); }};
    const char* names[] = {"erase", "program", "verify"};
    const std::string run = std::string(state.name) + " dialog";
    Stretch whole;
    begin(whole, "total");
    int result = 0;
    for (int i = 0; i < 3; ++i) {
        Stretch phase;
        engine.pulseChipSelect();
        begin(phase, names[i]);
        end(phase, phases[i]());
        result |= phase.status;
        printStretch(run, phase, 6, IMAGE_LENGTH / 256 + 1);
    }
    end(whole, result);
    printStretch(run, whole, 6, IMAGE_LENGTH / 256 + 1);
    return result == 0 && flashHolds(image);
}

constexpr std::uint32_t UPDATE_ADDRESS = 0x800000;
// Four MiB as a bitstream has it: not a whole number of sectors, so the last one is partial.
constexpr std::uint32_t UPDATE_LENGTH = (4u << 20) - 1000;

// The recovery journal as tavikflash keeps it: written and synced before the first erase that
// takes kept bytes, removed once they are back. In a scratch folder of its own.
class JournalFile : public flash::KeptBytes {
  public:
    void beforeErase(const std::vector<flash::Extent>& kept, const std::uint8_t* flash) override {
        const auto started = std::chrono::steady_clock::now();
        entry.kept = journal::keptSpans(kept, flash);
        saved = journal::save(path, entry) == 0;
        spent += std::chrono::steady_clock::now() - started;
    }
    void stopWaits(const flash::Extent&) override {}
    void restored() override {
        const auto started = std::chrono::steady_clock::now();
        removed = journal::remove(path) == 0;
        spent += std::chrono::steady_clock::now() - started;
    }
    bool keptAndRemoved() const { return saved && removed; }
    // The wall time its writes, syncs and removal took.
    double seconds() const { return std::chrono::duration<double>(spent).count(); }

  private:
    const ScratchFolder folder{"batched_program-journal"};
    const std::string path = journal::pathFor(folder.path, "BENCH");
    journal::Entry entry;
    bool saved = false;
    bool removed = false;
    std::chrono::steady_clock::duration spent{};
};

struct UpdateTimes {
    double modeled = 0;
    double wall = 0;
};

// The update over the other image, or with the flash after the update's end erased: the
// difference is what programming back the bytes kept after it costs. journal: told of the kept
// bytes, or null.
bool updateRun(BenchEngine& engine, const std::vector<std::uint8_t>& update,
               const std::vector<std::uint8_t>& other, bool keptBytesErased, double megahertz,
               flash::KeptBytes* journal, UpdateTimes& times, flash::RunReport& report) {
    if (!openModule(engine))
        return false;
    const std::vector<std::uint8_t> golden = sampleImage(sample_image::DEFAULT_SEED ^ 0xFF);
    ftsim_flash_poke(0, golden.data(), 0x100000);
    ftsim_flash_poke(UPDATE_ADDRESS, other.data(), 4u << 20);
    if (keptBytesErased) {
        const std::vector<std::uint8_t> erased(1000, 0xFF);
        ftsim_flash_poke(UPDATE_ADDRESS + UPDATE_LENGTH, erased.data(), erased.size());
    }
    EngineLink link(engine);
    batched::BatchedProtocol protocol(link);
    if (protocol.setClock(megahertz) != 0)
        return false;
    engine.phases.clear();
    const flash::Placement placement{
        update.data(), UPDATE_ADDRESS, UPDATE_LENGTH, {{UPDATE_ADDRESS, UPDATE_LENGTH}}};
    Stretch whole;
    flash::ProgramOptions options;
    options.kept = journal;
    const auto started = std::chrono::steady_clock::now();
    begin(whole, "total");
    end(whole, protocol.program(placement, options, report));
    times.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string run = std::string(keptBytesErased ? "update, nothing kept" : "update @") +
                            (keptBytesErased ? "" : std::to_string(int(megahertz)) + " MHz");
    if (!keptBytesErased && journal != nullptr) {
        for (const Stretch& phase : engine.phases)
            printStretch(run, phase, megahertz, report.pagesProgrammed);
        printStretch(run, whole, megahertz, report.pagesProgrammed);
    }
    times.modeled = seconds(whole.after.modeled_ns - whole.before.modeled_ns);
    std::vector<std::uint8_t> flash(UPDATE_LENGTH);
    ftsim_flash_peek(UPDATE_ADDRESS, flash.data(), flash.size());
    std::vector<std::uint8_t> first(0x100000);
    ftsim_flash_peek(0, first.data(), first.size());
    return whole.status == 0 && std::equal(flash.begin(), flash.end(), update.begin()) &&
           std::equal(first.begin(), first.end(), golden.begin());
}

bool updateRuns(BenchEngine& engine, double megahertz) {
    const std::vector<std::uint8_t> update = sampleImage(OTHER_DESIGN_SEED ^ 0x5A5A);
    const std::vector<std::uint8_t> other = sampleImage(OTHER_DESIGN_SEED);
    UpdateTimes keeping, unjournalled, nothingKept;
    flash::RunReport report, withoutJournal, plain;
    JournalFile journal;
    const bool held =
        updateRun(engine, update, other, false, megahertz, &journal, keeping, report) &&
        updateRun(engine, update, other, false, megahertz, nullptr, unjournalled, withoutJournal) &&
        updateRun(engine, update, other, true, megahertz, nullptr, nothingKept, plain);
    std::printf("update @%d MHz: %u bytes at 0x%06X, %llu bytes of its last sector kept; "
                "%u sectors erased, %u subsectors, %u pages; programming the kept bytes back "
                "%.3f s of %.2f s (the same run with them erased %.2f s), reading them %.4f s\n",
                int(megahertz), UPDATE_LENGTH, UPDATE_ADDRESS,
                static_cast<unsigned long long>(report.bytesPreserved), report.sectorsErased,
                report.subsectorsErased, report.pagesProgrammed,
                keeping.modeled - nothingKept.modeled, keeping.modeled, nothingKept.modeled,
                report.bytesPreserved * 8 / (megahertz * 1e6));
    std::printf("update @%d MHz, recovery journal: with it %.4f s modeled, %.4f s wall; without "
                "it %.4f s modeled, %.4f s wall: %+.3f %% modeled, %+.3f %% wall; the journal's "
                "own writes, syncs and removal %.2f ms, %.3f %% of the run's wall time (%s)\n",
                int(megahertz), keeping.modeled, keeping.wall, unjournalled.modeled,
                unjournalled.wall, 100 * (keeping.modeled / unjournalled.modeled - 1),
                100 * (keeping.wall / unjournalled.wall - 1), journal.seconds() * 1e3,
                100 * journal.seconds() / unjournalled.wall,
                journal.keptAndRemoved() ? "written, synced and removed"
                                         : "the journal could not be kept");
    return held && journal.keptAndRemoved();
}

// One part of each family: sector sizes, erase and program times and four-byte opcodes of their
// own, and one the table does not know.
constexpr const char* FAMILY_PARTS[] = {"MT25QL512", "S25FL128S-256K", "S25FL256S-64K",
                                        "S25FL128L", "MX25L25645G",    "W25Q128JV",
                                        "IS25LP256", "UNKNOWN-SFDP"};

bool partRuns(BenchEngine& engine, const std::vector<std::uint8_t>& image,
              const StartingState& state) {
    bool held = true;
    for (const char* part : FAMILY_PARTS)
        for (double megahertz : {6.0, 30.0})
            held = batchedRun(engine, image, state, megahertz, part) && held;
    return held;
}

// What finding the part through its SFDP adds to a run's start, at both clocks.
bool discoveryCost(BenchEngine& engine) {
    for (double megahertz : {6.0, 30.0}) {
        EngineLink link(engine);
        batched::BatchedProtocol protocol(link);
        Stretch discovery;
        if (!openModule(engine, "UNKNOWN-SFDP") || protocol.setClock(megahertz) != 0 ||
            !learnPart(protocol, discovery))
            return false;
        const auto delta = [&](std::uint64_t ftsim_stats::*field) {
            return discovery.after.*field - discovery.before.*field;
        };
        std::printf("SFDP discovery @%d MHz: %.3f ms modeled, %llu flash commands, %llu USB "
                    "writes, %llu reads, %.3f ms cpu\n",
                    int(megahertz), seconds(delta(&ftsim_stats::modeled_ns)) * 1e3,
                    static_cast<unsigned long long>(delta(&ftsim_stats::flash_commands)),
                    static_cast<unsigned long long>(delta(&ftsim_stats::usb_writes)),
                    static_cast<unsigned long long>(delta(&ftsim_stats::usb_reads)),
                    (discovery.cpuAfter - discovery.cpuBefore) * 1e3);
    }
    return true;
}

// A 32 MiB image, the whole of a 256 Mbit part, on an erased one.
bool wholeLargePart(BenchEngine& engine) {
    const std::vector<std::uint8_t> image = sampleImage(sample_image::DEFAULT_SEED, 32u << 20);
    const StartingState erased{"32 MiB image", nullptr};
    return batchedRun(engine, image, erased, 30, "MT25QL256");
}

} // namespace

#ifdef BENCH_USB_LEVEL
// umockdev's preload library must be in the process from its start: the program starts itself
// again with it.
void reachTheEmulatedBus(char** argv) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr)
        return;
    const std::string list = std::string(preload != nullptr && *preload ? preload : "") +
                             (preload != nullptr && *preload ? ":" : "") +
                             "libumockdev-preload.so.0";
    setenv("LD_PRELOAD", list.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("batched_program_libftdi: starting itself with umockdev");
    std::exit(1);
}
#endif

// Options: --no-dialog leaves out the dialog's runs, --no-parts the other parts' runs;
// --maximum-timings gives the flash the data sheet's longest program and erase times.
int main(int argc, char** argv) {
#ifdef BENCH_USB_LEVEL
    reachTheEmulatedBus(argv);
#endif
    // Each line as its phase ends, also into a file or a pipe that would otherwise hold them all.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool withDialog = true, withParts = true;
    for (int i = 1; i < argc; ++i) {
        withDialog = withDialog && std::strcmp(argv[i], "--no-dialog") != 0;
        withParts = withParts && std::strcmp(argv[i], "--no-parts") != 0;
        maximumTimings = maximumTimings || std::strcmp(argv[i], "--maximum-timings") == 0;
    }
    BenchEngine engine;
    engine.chipSelectPulseTime = std::chrono::milliseconds(0);
#ifdef BENCH_USB_LEVEL
    engine.usbLibrary = UsbLibrary::Libftdi;
#endif
    if (engine.imageBuffer == nullptr || engine.LoadD2XX() != 0) {
        std::fprintf(stderr, "the simulated module is not reachable\n");
        return 1;
    }
    const std::vector<std::uint8_t> image = sampleImage(sample_image::DEFAULT_SEED);
    const std::vector<std::uint8_t> other = sampleImage(OTHER_DESIGN_SEED);
    const StartingState states[] = {
        {"erased flash", nullptr}, {"other image", &other}, {"same image", &image}};

#ifdef BENCH_USB_LEVEL
    const char* path = "the open-source path (libftdi1, libusb) to the module's USB-level model";
#else
    const char* path = "FTDI's interface to the simulated module";
#endif
    std::printf("XC7K325T-sized image, %u bytes, through %s (%s timings)\n", IMAGE_LENGTH, path,
                maximumTimings ? "maximum" : "typical");
    printHeader();
    bool allHeld = true;
    for (double megahertz : {6.0, 30.0}) {
        for (const StartingState& state : states)
            allHeld = batchedRun(engine, image, state, megahertz) && allHeld;
    }
    if (withDialog) {
        for (const StartingState& state : states)
            allHeld = dialogRun(engine, image, state) && allHeld;
    }
    std::printf("\nMultiBoot update beside a golden image at 0\n");
    printHeader();
    for (double megahertz : {6.0, 30.0})
        allHeld = updateRuns(engine, megahertz) && allHeld;
    if (withParts) {
        std::printf("\nOne part of each family, the same image on an erased flash\n");
        printHeader();
        allHeld = partRuns(engine, image, states[0]) && allHeld;
        allHeld = discoveryCost(engine) && allHeld;
        printHeader();
        allHeld = wholeLargePart(engine) && allHeld;
    }
    engine.CloseDevice();
    std::printf("\nparts s: the flash's busy time plus the serial clock its commands' bytes need; "
                "ratio: modeled over parts.\nstat-rat: modeled over busy time plus all serial "
                "clock the simulation counted, idle waits in command buffers included.\n"
                "wr/page, rd/page: FT_Write and FT_Read calls per page programmed (dialog: per "
                "page of the image); req/page, pkin/page: USB requests and the chip's bulk-in "
                "packets, the same way.\n");
    std::printf("verdict: %s\n", allHeld ? "every run left the flash holding the image"
                                         : "some run did not leave the flash holding the image");
    return allHeld ? 0 : 1;
}
