// The ftsim_ control functions: tests, benchmarks and the demo run steer the simulation through
// them; the tool never calls them.
#include "simulation.h"
#include "stats_file.h"

#pragma GCC visibility push(default)
#include "ftsim.h"
#pragma GCC visibility pop

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

using namespace ftsim;

namespace {

// Runs body on the simulation while holding it.
template <typename Body> auto locked(Body body) {
    // The lock is held until body's result has been built and is then dropped, so a returned
    // number is a consistent snapshot. The mutex is not recursive: body must not call locked() or
    // another ftsim_ function, or the thread would deadlock on itself.
    Simulation& sim = Simulation::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    return body(sim);
}

// The pointer is meant for use inside locked(), where no other holder of the mutex can change the
// module list.
Module* moduleAt(Simulation& sim, int index) {
    auto& modules = sim.modules();
    // The negative test comes first because index is also used as an unsigned subscript; the size
    // is cast to int so that the comparison stays signed.
    return index >= 0 && index < static_cast<int>(modules.size()) ? modules[index].get() : nullptr;
}

// nullptr stands both for an index without a module and for a module without a flash, so callers
// built on this cannot tell the two apart.
Flash* flashOf(Simulation& sim, int module) {
    Module* found = moduleAt(sim, module);
    return found != nullptr ? found->flash : nullptr;
}

// Runs body on the device's flash while holding the simulation; nothing without one.
template <typename Body> void onFlashOf(int module, Body body) {
    // A missing flash is skipped silently. Callers that must report it set their result to the
    // failure value first and let body overwrite it.
    locked([&](Simulation& sim) {
        if (Flash* flash = flashOf(sim, module)) {
            body(*flash);
        }
    });
}

// Runs body on the first flash (module kFirstFlash) or a device's; the value body gives, or
// absent for a device without a flash.
constexpr int kFirstFlash = -1;
// Result is deduced from absent, so its type decides what the caller gets. Because kFirstFlash is
// -1, a module index of -1 selects the first flash here, whereas onFlashOf treats it as no module.
template <typename Result, typename Body>
Result onChosenFlash(int module, Result absent, Body body) {
    return locked([&](Simulation& sim) {
        Flash* flash = module == kFirstFlash ? &sim.firstFlash() : flashOf(sim, module);
        return flash != nullptr ? body(*flash) : absent;
    });
}

// Addresses wrap at the end of the array: with a size of 0x100000, four bytes from 0xFFFFE come
// from 0xFFFFE, 0xFFFFF, 0 and 1. The array is read directly, without a flash command and without
// moving the virtual clock.
void peek(Flash& flash, uint32_t address, void* out, size_t length) {
    auto* bytes = static_cast<std::uint8_t*>(out);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = flash.array()[(address + i) % flash.size()];
    }
}

// Wraps like peek. Bytes are assigned outright, so a poke can turn 0 bits back into 1 without an
// erase, which a program command on NOR flash cannot do.
void poke(Flash& flash, uint32_t address, const void* data, size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        flash.array()[(address + i) % flash.size()] = bytes[i];
    }
}

// The struct is zeroed first, so a field that is not filled below reads as 0 rather than as
// leftover memory.
ftsim_stats toStats(const Figures& figures) {
    ftsim_stats stats{};
    stats.modeled_ns = figures.modeledNanos;
    stats.calls = figures.counters.calls;
    stats.usb_writes = figures.counters.writes;
    stats.usb_reads = figures.counters.reads;
    stats.bytes_written = figures.counters.bytesWritten;
    stats.bytes_read = figures.counters.bytesRead;
    stats.flash_commands = figures.flashCommands;
    stats.flash_busy_ns = figures.flashBusyNanos;
    stats.serial_clock_ns = figures.serialClockNanos;
    stats.bad_commands = figures.badCommands;
    return stats;
}

// The environment is applied when the library is loaded, not at the first call.
__attribute__((constructor)) void loadSimulation() {
    Simulation::instance();
}

} // namespace

extern "C" {

void ftsim_reset(void) {
    locked([](Simulation& sim) { sim.reset(); });
}

void ftsim_set_devices(const char* const* descriptions, int count) {
    locked([&](Simulation& sim) {
        std::vector<std::string> texts;
        for (int i = 0; i < count; ++i) {
            // strnlen stops at the field's width, so a description that fills the field without a
            // terminator is still read within bounds and a longer one is cut. A count of 0 or less
            // yields an empty list.
            texts.emplace_back(descriptions[i], strnlen(descriptions[i], kDescriptionBytes));
        }
        sim.setDevices(texts);
    });
}

void ftsim_set_description_bytes(int position, const char* bytes, size_t length) {
    // The length goes along explicitly and no terminator is looked for here, so the bytes need not
    // form a C string.
    locked([&](Simulation& sim) { sim.setDescriptionBytes(position, bytes, length); });
}

void ftsim_set_flash_position(int position) {
    locked([&](Simulation& sim) { sim.setFlashPosition(position); });
}

void ftsim_use_maximum_timings(int on) {
    locked([&](Simulation& sim) { sim.useMaximumTimings(on != 0); });
}

void ftsim_set_pace(double speed) {
    locked([&](Simulation& sim) { sim.setPace(speed); });
}

int ftsim_set_flash_file(const char* path) {
    return locked([&](Simulation& sim) { return sim.firstFlash().keepInFile(path); });
}

void ftsim_fail_call(const char* entry_point, uint64_t nth, int and_every_later, uint32_t status) {
    locked([&](Simulation& sim) {
        // A name that entryByName does not know gives a negative number and is dropped without
        // notice. It must not be queued, since -1 is what ftsim_fail_call_number uses for a fault
        // tied to no entry point.
        const int entry = entryByName(entry_point);
        if (entry >= 0) {
            sim.callFaults.push_back({entry, nth, and_every_later != 0, status});
        }
    });
}

void ftsim_fail_call_number(uint64_t nth_call, uint32_t status) {
    // The entry -1 leaves the fault unbound to one entry point, and false keeps it from applying
    // to later calls too.
    locked([&](Simulation& sim) { sim.callFaults.push_back({-1, nth_call, false, status}); });
}

void ftsim_short_write(uint64_t nth_write, uint32_t accepted) {
    // Requests accumulate, so several short writes can be planned ahead. FT_Write numbers its
    // calls from 1 across all channels and counts a call before its handle is checked, so failed
    // writes use up numbers too.
    locked([&](Simulation& sim) { sim.shortWrites.push_back({nth_write, accepted}); });
}

void ftsim_short_read(uint64_t nth_read, uint32_t delivered) {
    // Reads have their own numbering, kept by FT_Read in the same way as that of writes.
    locked([&](Simulation& sim) { sim.shortReads.push_back({nth_read, delivered}); });
}

void ftsim_vanish_from_call(uint64_t nth_call) {
    // This is a single value, so a second request replaces the first instead of queueing behind
    // it.
    locked([&](Simulation& sim) { sim.vanishFrom = nth_call; });
}

void ftsim_signal_at_call(uint64_t nth_call, int signal) {
    locked([&](Simulation& sim) { sim.signalAtCall = {nth_call, signal}; });
}

void ftsim_flash_stuck_busy(int on) {
    locked([&](Simulation& sim) { sim.firstFlash().setStuckBusy(on != 0); });
}

void ftsim_flash_leave_in_continuous_read(void) {
    locked([&](Simulation& sim) { sim.firstFlash().leaveInContinuousRead(); });
}

uint8_t ftsim_flash_status_bits(void) {
    uint8_t bits = 0;
    locked([&](Simulation& sim) { bits = sim.firstFlash().nonVolatileStatus(); });
    return bits;
}

void ftsim_data_in_stuck(int level) {
    // Any negative level becomes -1, 0 stays 0 and anything else becomes 1: -7 is passed on as -1,
    // and 5 as 1.
    locked([&](Simulation& sim) { sim.holdDataIn(level < 0 ? -1 : level != 0); });
}

void ftsim_fail_program_bits(uint32_t address, uint8_t mask) {
    locked([&](Simulation& sim) { sim.firstFlash().failProgramBits(address, mask); });
}

void ftsim_get_stats(struct ftsim_stats* out) {
    // out is written without a null test, so the caller must supply a struct.
    locked([&](Simulation& sim) { *out = toStats(sim.totals()); });
}

int ftsim_write_stats(const char* path) {
    // A null path is answered before the simulation is taken; the result is an errno value.
    return path == nullptr ? EINVAL
                           : locked([&](Simulation& sim) { return writeStats(sim, path); });
}

void ftsim_get_module_stats(int module, struct ftsim_stats* out) {
    // An index without a module gives all zeros, which looks the same as a module that has done
    // nothing yet.
    locked([&](Simulation& sim) {
        const Module* found = moduleAt(sim, module);
        *out = found != nullptr ? toStats(sim.figuresOf(*found)) : ftsim_stats{};
    });
}

uint64_t ftsim_now_ns(void) {
    // Each calling thread has its own virtual clock. This is the furthest point that a finished
    // call has brought any of them to, not the time of the calling thread.
    return locked([](Simulation& sim) { return sim.latest; });
}

void ftsim_set_trace(int on) {
    // Turning tracing off stops new lines; those already recorded stay readable here.
    locked([&](Simulation& sim) { sim.tracing = on != 0; });
}

size_t ftsim_trace_length(void) {
    return locked([](Simulation& sim) { return sim.trace.size(); });
}

const char* ftsim_trace_line(size_t index) {
    // The text belongs to the trace and the lock is gone when the caller reads it, so the pointer
    // holds only while the trace is left unchanged. Copy the text before making further traced
    // calls.
    return locked([&](Simulation& sim) -> const char* {
        return index < sim.trace.size() ? sim.trace[index].c_str() : nullptr;
    });
}

size_t ftsim_flash_command_count(void) {
    return locked([](Simulation& sim) { return sim.firstFlash().commands().size(); });
}

int ftsim_flash_command_at(size_t index, struct ftsim_flash_command* out) {
    return locked([&](Simulation& sim) {
        const auto& commands = sim.firstFlash().commands();
        // Both failures give -1 and leave out untouched. Count and fetch lock separately, so with
        // other threads active an index below an earlier count still needs this test.
        if (index >= commands.size() || out == nullptr) {
            return -1;
        }
        const FlashCommand& command = commands[index];
        *out = {command.opcode, command.address, command.length, command.acted ? 1 : 0};
        return 0;
    });
}

size_t ftsim_pin_command_count(int position) {
    return locked([&](Simulation& sim) -> size_t {
        // position names a channel, not a module, and an unknown one counts as having no commands.
        const Channel* channel = sim.configured(position);
        return channel != nullptr ? channel->mpsse.pinCommands().size() : 0;
    });
}

int ftsim_pin_command_at(int position, size_t index, struct ftsim_pin_command* out) {
    return locked([&](Simulation& sim) {
        const Channel* channel = sim.configured(position);
        // The channel test must come first because the last condition dereferences the channel.
        if (channel == nullptr || out == nullptr || index >= channel->mpsse.pinCommands().size()) {
            return -1;
        }
        const auto& commands = channel->mpsse.pinCommands();
        const PinCommand& command = commands[index];
        *out = {command.at, command.opcode, command.value, command.direction};
        return 0;
    });
}

size_t ftsim_flash_size(void) {
    return locked([](Simulation& sim) { return sim.firstFlash().size(); });
}

size_t ftsim_module_flash_size(int module) {
    size_t size = 0;
    // size keeps its 0 when the index has no module or the module has no flash.
    onFlashOf(module, [&](Flash& flash) { size = flash.size(); });
    return size;
}

int ftsim_set_flash_part(const char* name) {
    // The part is looked up before the simulation is taken, so a null or unknown name changes
    // nothing.
    const FlashPart* part = name != nullptr ? flashPartNamed(name) : nullptr;
    if (part == nullptr) {
        return -1;
    }
    locked([&](Simulation& sim) { sim.useFlashPart(*part); });
    return 0;
}

int ftsim_module_set_flash_part(int module, const char* name) {
    const FlashPart* part = name != nullptr ? flashPartNamed(name) : nullptr;
    // The result turns to 0 only once the part has been applied. A null or unknown name, a bad
    // index and a module without a flash all leave it at -1.
    int result = -1;
    onFlashOf(module, [&](Flash& flash) {
        if (part != nullptr) {
            flash.usePart(*part);
            result = 0;
        }
    });
    return result;
}

void ftsim_flash_peek(uint32_t address, void* out, size_t length) {
    locked([&](Simulation& sim) { peek(sim.firstFlash(), address, out, length); });
}

void ftsim_flash_poke(uint32_t address, const void* data, size_t length) {
    locked([&](Simulation& sim) { poke(sim.firstFlash(), address, data, length); });
}

void ftsim_module_flash_peek(int module, uint32_t address, void* out, size_t length) {
    onFlashOf(module, [&](Flash& flash) { peek(flash, address, out, length); });
}

void ftsim_module_flash_poke(int module, uint32_t address, const void* data, size_t length) {
    onFlashOf(module, [&](Flash& flash) { poke(flash, address, data, length); });
}

int ftsim_add_module(const char* serial, int flash_channel) {
    return locked([&](Simulation& sim) {
        // A null serial is passed on as an empty string.
        sim.addModule(serial != nullptr ? serial : "", flash_channel);
        // The new module is the last in the list. Its index is worked out under the same lock as
        // the addition, so another thread's addition cannot shift it.
        return static_cast<int>(sim.modules().size()) - 1;
    });
}

int ftsim_add_device(const char* description) {
    // Unlike a null serial in ftsim_add_module, a null description is refused and adds nothing.
    if (description == nullptr) {
        return -1;
    }
    return locked([&](Simulation& sim) {
        sim.addDevice(std::string(description, strnlen(description, kDescriptionBytes)));
        return static_cast<int>(sim.modules().size()) - 1;
    });
}

int ftsim_module_count(void) {
    return locked([](Simulation& sim) { return static_cast<int>(sim.modules().size()); });
}

int ftsim_module_index(const char* serial) {
    return serial == nullptr ? -1
                             : locked([&](Simulation& sim) { return sim.moduleIndex(serial); });
}

const char* ftsim_module_serial(int module) {
    return locked([&](Simulation& sim) -> const char* {
        const Module* found = moduleAt(sim, module);
        // The pointer leads into the module's own string and is used after the lock is gone, so it
        // holds only as long as that module and its serial do.
        return found != nullptr ? found->serial.c_str() : nullptr;
    });
}

void ftsim_module_vanish_at_call(int module, uint64_t nth_call) {
    locked([&](Simulation& sim) {
        if (Module* found = moduleAt(sim, module)) {
            // Counted in the calls that reach this module, from 1, and 0 switches it off. A number
            // already passed acts at the next such call: after 10 calls, a value of 5 unplugs at
            // the 11th.
            found->vanishAtCall = nth_call;
        }
    });
}

void ftsim_module_wire_error_at_call(int module, uint64_t nth_call) {
    locked([&](Simulation& sim) {
        if (Module* found = moduleAt(sim, module)) {
            found->wireErrorAtCall = nth_call;
        }
    });
}

int ftsim_module_plug(int module, int plugged) {
    return locked([&](Simulation& sim) {
        Module* found = moduleAt(sim, module);
        if (found == nullptr) {
            return -1;
        }
        sim.setPlugged(*found, plugged != 0);
        // 0 means that the module exists, not that its state changed.
        return 0;
    });
}

int ftsim_module_plugged(int module) {
    return locked([&](Simulation& sim) {
        const Module* found = moduleAt(sim, module);
        // An index without a module also answers 0, the same as an unplugged one.
        return found != nullptr && found->pluggedIn() ? 1 : 0;
    });
}

void ftsim_module_flash_stuck_busy(int module, int on) {
    onFlashOf(module, [&](Flash& flash) { flash.setStuckBusy(on != 0); });
}

void ftsim_module_fail_program_bits(int module, uint32_t address, uint8_t mask) {
    onFlashOf(module, [&](Flash& flash) { flash.failProgramBits(address, mask); });
}

int ftsim_module_set_flash_file(int module, const char* path) {
    // ENODEV stands unless a flash is found; then the result of keepInFile replaces it.
    int result = ENODEV;
    onFlashOf(module, [&](Flash& flash) { result = flash.keepInFile(path); });
    return result;
}

int32_t ftsim_module_flash_register(int module, uint8_t read_opcode) {
    // The 16-bit value is widened to 32 bits so that a register holding 0xFFFF comes back as 65535
    // and stays distinct from -1, which means no flash or no such register.
    return onChosenFlash(module, int32_t{-1}, [&](Flash& flash) {
        const std::optional<std::uint16_t> value = flash.registerValue(read_opcode);
        return value ? int32_t{*value} : -1;
    });
}

int32_t ftsim_flash_register(uint8_t read_opcode) {
    return ftsim_module_flash_register(kFirstFlash, read_opcode);
}

int ftsim_module_flash_set_register(int module, uint8_t read_opcode, uint16_t value) {
    return onChosenFlash(
        module, -1, [&](Flash& flash) { return flash.setRegister(read_opcode, value) ? 0 : -1; });
}

int ftsim_flash_set_register(uint8_t read_opcode, uint16_t value) {
    return ftsim_module_flash_set_register(kFirstFlash, read_opcode, value);
}

int ftsim_module_flash_quad_enable(int module) {
    // Three answers: 1 for on, 0 for off, and -1 when there is no flash or it gives no quad-enable
    // value.
    return onChosenFlash(module, -1, [](Flash& flash) {
        const std::optional<bool> on = flash.quadEnable();
        return on ? int{*on} : -1;
    });
}

int ftsim_flash_quad_enable(void) {
    return ftsim_module_flash_quad_enable(kFirstFlash);
}

int ftsim_module_flash_four_byte_mode(int module) {
    // Without a flash the answer is 0, not -1, so it reads the same as a flash outside four-byte
    // mode.
    return onChosenFlash(module, 0, [](Flash& flash) { return flash.inFourByteMode() ? 1 : 0; });
}

int ftsim_flash_four_byte_mode(void) {
    return ftsim_module_flash_four_byte_mode(kFirstFlash);
}

int ftsim_module_flash_leave_in_four_byte_mode(int module) {
    // -1 covers both a missing flash and one that refuses the mode.
    return onChosenFlash(module, -1,
                         [](Flash& flash) { return flash.leaveInFourByteMode() ? 0 : -1; });
}

int ftsim_flash_leave_in_four_byte_mode(void) {
    return ftsim_module_flash_leave_in_four_byte_mode(kFirstFlash);
}

} // extern "C"
