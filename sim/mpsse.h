// One channel's MPSSE command processor with its low and high pin bytes, wired for SPI: clock on
// pin 0, data out on pin 1, data in on pin 2, chip select on pin 3 (active low). Commands run the
// moment their last byte arrives, each at the engine's own time: it starts when the engine is
// free and the bytes are there, and clocks at the configured serial clock.
#pragma once

#include "flash.h"
#include "timing.h"
#include "to_host.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ftsim {

// A Set Data Bits command as the engine executed it.
struct PinCommand {
    Nanos at;
    std::uint8_t opcode; // 0x80 low byte, 0x82 high byte
    std::uint8_t value;
    std::uint8_t direction;
};

class Mpsse {
  public:
    explicit Mpsse(ToHost& toHost) : toHost_(&toHost) {}

    // The front door that opened the channel decides where read bytes go.
    void sendTo(ToHost& toHost) { toHost_ = &toHost; }

    void attachFlash(Flash* flash) { flash_ = flash; }
    // -1 lets the line follow the flash; 0 or 1 holds it there.
    void holdDataIn(int level) { dataInHeld_ = level; }

    // FT_SetBitMode: mode 0x02 starts the engine afresh (mask: the low byte's directions);
    // any other mode stops it and hands the pins back to their serial-port roles.
    void enter(std::uint8_t mask, Nanos t);
    void leave(Nanos t);
    bool active() const { return active_; }

    // Takes bytes that reached the chip at arrival and runs the commands they complete. Returns
    // how many the chip took (all of them unless the engine is stuck in a wait and its buffer
    // fills). *consumedAt receives when the engine took in the byte at index watch: kNever if
    // it never does.
    std::size_t feed(const std::uint8_t* bytes, std::size_t count, Nanos arrival, std::size_t watch,
                     Nanos* consumedAt);
    // Drops bytes not yet executed, including a command received only in part.
    void dropInput();

    Nanos freeAt() const { return engineTime_; }
    std::uint64_t serialClockNanos() const { return serialClockNanos_; }
    std::size_t bufferedBytes() const { return stalled_ ? stalledBytes_ : 0; }
    // Opcodes it answered with Bad Command (0xFA and the opcode).
    std::uint64_t badCommands() const { return badCommands_; }
    const std::vector<PinCommand>& pinCommands() const { return pinCommands_; }
    // A module plugged in again starts its pin log afresh: one plugging's log is kept.
    void forgetPinCommands() { pinCommands_.clear(); }

  private:
    enum class State { Opcode, Arguments, Data };

    void begin(std::uint8_t opcode, Nanos t);
    void execute(Nanos t);
    void shiftBytes(const std::uint8_t* out, std::size_t count, bool reads, Nanos t);
    void shiftBitsCommand(Nanos t);
    void tmsCommand(Nanos t);
    void waitOnGpiol1(bool untilHigh);
    void clockBytesUntil(bool untilHigh, Nanos t);
    void setLowPins(std::uint8_t value, std::uint8_t direction, Nanos t);

    std::uint8_t shiftByte(std::uint8_t out, bool writing, Nanos start);
    std::uint8_t shiftBits(std::uint8_t out, int bits, bool writing, Nanos start);
    int clockBit(int outBit, Nanos t);
    int lowLevel(int pin) const;
    int dataInLine() const;
    std::uint8_t highLevels() const;
    std::uint8_t lowLevels() const;
    std::uint8_t dataOutFill() const { return lowLevel(1) ? 0xFF : 0x00; }
    void updateChipSelect(Nanos t);
    void updateClockRate();
    Nanos bitsTime(double bits) const;
    Nanos account(Nanos start, double bits);

    ToHost* toHost_;
    Flash* flash_ = nullptr;
    int dataInHeld_ = -1;
    bool active_ = false;

    State state_ = State::Opcode;
    std::uint8_t opcode_ = 0;
    std::uint8_t arguments_[2] = {};
    int argumentsNeeded_ = 0;
    int argumentsHave_ = 0;
    std::size_t dataLeft_ = 0;
    bool stalled_ = false;
    std::size_t stalledBytes_ = 0;

    std::uint8_t lowValue_ = 0, lowDirection_ = 0, highValue_ = 0, highDirection_ = 0;
    std::uint16_t divisor_ = 0;
    bool divideBy5_ = true;
    bool threePhase_ = false;
    bool adaptive_ = false;
    bool loopback_ = false;
    double bitNanos_ = 0;
    bool chipSelected_ = false;

    Nanos engineTime_ = 0;
    std::uint64_t serialClockNanos_ = 0;
    std::uint64_t badCommands_ = 0;
    std::vector<PinCommand> pinCommands_;
};

} // namespace ftsim
