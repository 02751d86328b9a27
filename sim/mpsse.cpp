#include "mpsse.h"

#include <algorithm>

namespace ftsim {

namespace {

// Bits of a data-shifting opcode.
enum : std::uint8_t {
    kOutOnFalling = 0x01,
    kBitMode = 0x02,
    kInOnFalling = 0x04,
    kLsbFirst = 0x08,
    kWritesData = 0x10,
    kReadsData = 0x20,
    kWritesTms = 0x40,
};

enum : std::uint8_t {
    kSetLow = 0x80,
    kReadLow = 0x81,
    kSetHigh = 0x82,
    kReadHigh = 0x83,
    kLoopbackOn = 0x84,
    kLoopbackOff = 0x85,
    kSetDivisor = 0x86,
    kSendImmediate = 0x87,
    kWaitHigh = 0x88,
    kWaitLow = 0x89,
    kDivideBy5Off = 0x8A,
    kDivideBy5On = 0x8B,
    kThreePhaseOn = 0x8C,
    kThreePhaseOff = 0x8D,
    kClockBits = 0x8E,
    kClockBytes = 0x8F,
    kClockUntilHigh = 0x94,
    kClockUntilLow = 0x95,
    kAdaptiveOn = 0x96,
    kAdaptiveOff = 0x97,
    kClockBytesUntilHigh = 0x9C,
    kClockBytesUntilLow = 0x9D,
};

constexpr int kNotACommand = -1;
constexpr int kGpiol1 = 5;

bool isDataShift(std::uint8_t opcode) {
    return opcode < 0x80;
}

bool clocksTheBus(std::uint8_t opcode) {
    switch (opcode) {
    case kClockBits:
    case kClockBytes:
    case kClockUntilHigh:
    case kClockUntilLow:
    case kClockBytesUntilHigh:
    case kClockBytesUntilLow:
        return true;
    default:
        return isDataShift(opcode);
    }
}

// Argument bytes after the opcode, up to the data of a byte-write command; kNotACommand for
// opcodes outside the command set.
int argumentCount(std::uint8_t opcode) {
    switch (opcode) {
    case 0x10:
    case 0x11:
    case 0x18:
    case 0x19: // bytes out
    case 0x20:
    case 0x24:
    case 0x28:
    case 0x2C: // bytes in
    case 0x31:
    case 0x34:
    case 0x39:
    case 0x3C: // bytes in and out
    case 0x12:
    case 0x13:
    case 0x1A:
    case 0x1B: // bits out: length, data
    case 0x33:
    case 0x36:
    case 0x3B:
    case 0x3E: // bits in and out: length, data
    case 0x4A:
    case 0x4B: // TMS out: length, data
    case 0x6A:
    case 0x6B:
    case 0x6E:
    case 0x6F: // TMS out with read: length, data
    case kSetLow:
    case kSetHigh:
    case kSetDivisor:
    case kClockBytes:
    case kClockBytesUntilHigh:
    case kClockBytesUntilLow:
        return 2;
    case 0x22:
    case 0x26:
    case 0x2A:
    case 0x2E: // bits in: length
    case kClockBits:
        return 1;
    case kReadLow:
    case kReadHigh:
    case kLoopbackOn:
    case kLoopbackOff:
    case kSendImmediate:
    case kWaitHigh:
    case kWaitLow:
    case kDivideBy5Off:
    case kDivideBy5On:
    case kThreePhaseOn:
    case kThreePhaseOff:
    case kClockUntilHigh:
    case kClockUntilLow:
    case kAdaptiveOn:
    case kAdaptiveOff:
        return 0;
    default:
        return kNotACommand;
    }
}

std::uint8_t reverseBits(std::uint8_t byte) {
    byte = static_cast<std::uint8_t>((byte & 0xF0) >> 4 | (byte & 0x0F) << 4);
    byte = static_cast<std::uint8_t>((byte & 0xCC) >> 2 | (byte & 0x33) << 2);
    return static_cast<std::uint8_t>((byte & 0xAA) >> 1 | (byte & 0x55) << 1);
}

std::size_t lengthField(const std::uint8_t* arguments) {
    return (static_cast<std::size_t>(arguments[0]) | static_cast<std::size_t>(arguments[1]) << 8) +
           1;
}

} // namespace

void Mpsse::enter(std::uint8_t mask, Nanos t) {
    active_ = true;
    state_ = State::Opcode;
    stalled_ = false;
    stalledBytes_ = 0;
    lowValue_ = 0;
    lowDirection_ = mask;
    highValue_ = 0;
    highDirection_ = 0;
    // The engine starts with divide-by-5 on, as the FT2232D it replaces; the power-on divisor
    // is not documented and taken as 0.
    divisor_ = 0;
    divideBy5_ = true;
    threePhase_ = false;
    adaptive_ = false;
    loopback_ = false;
    updateClockRate();
    engineTime_ = std::max(engineTime_, t);
    updateChipSelect(t);
}

void Mpsse::leave(Nanos t) {
    active_ = false;
    state_ = State::Opcode;
    stalled_ = false;
    stalledBytes_ = 0;
    updateChipSelect(t);
}

void Mpsse::dropInput() {
    state_ = State::Opcode;
    stalledBytes_ = 0;
}

std::size_t Mpsse::feed(const std::uint8_t* bytes, std::size_t count, Nanos arrival,
                        std::size_t watch, Nanos* consumedAt) {
    *consumedAt = active_ && watch < count ? kNever : arrival;
    if (!active_) {
        // Outside MPSSE mode the bytes leave as serial data on TXD and never reach the flash.
        return count;
    }
    std::size_t index = 0;
    while (index < count) {
        if (stalled_) {
            const std::size_t taken = std::min(kChipBufferBytes - stalledBytes_, count - index);
            stalledBytes_ += taken;
            return index + taken;
        }
        const Nanos start = std::max(engineTime_, arrival);
        engineTime_ = start;
        if (index == watch) {
            *consumedAt = start;
        }
        switch (state_) {
        case State::Opcode:
            begin(bytes[index++], start);
            break;
        case State::Arguments:
            arguments_[argumentsHave_++] = bytes[index++];
            if (argumentsHave_ == argumentsNeeded_) {
                state_ = State::Opcode;
                execute(start);
            }
            break;
        case State::Data: {
            const std::size_t chunk = std::min(dataLeft_, count - index);
            if (watch > index && watch < index + chunk) {
                *consumedAt = start + bitsTime(8.0 * static_cast<double>(watch - index));
            }
            shiftBytes(bytes + index, chunk, opcode_ & kReadsData, start);
            index += chunk;
            dataLeft_ -= chunk;
            if (dataLeft_ == 0) {
                state_ = State::Opcode;
            }
            break;
        }
        }
    }
    return count;
}

void Mpsse::begin(std::uint8_t opcode, Nanos t) {
    const int arguments = argumentCount(opcode);
    if (arguments == kNotACommand) {
        ++badCommands_;
        toHost_->produce(0xFA, t);
        toHost_->produce(opcode, t);
        return;
    }
    opcode_ = opcode;
    argumentsNeeded_ = arguments;
    argumentsHave_ = 0;
    if (arguments == 0) {
        execute(t);
    } else {
        state_ = State::Arguments;
    }
}

void Mpsse::execute(Nanos t) {
    if (adaptive_ && clocksTheBus(opcode_)) {
        // Adaptive clocking waits for each clock to come back on GPIOL3; nothing on the module
        // returns it.
        stalled_ = true;
        return;
    }
    if (isDataShift(opcode_)) {
        if (opcode_ & (kBitMode | kWritesTms)) {
            (opcode_ & kWritesTms) ? tmsCommand(t) : shiftBitsCommand(t);
        } else if (opcode_ & kWritesData) {
            dataLeft_ = lengthField(arguments_);
            state_ = State::Data;
        } else {
            shiftBytes(nullptr, lengthField(arguments_), true, t);
        }
        return;
    }
    switch (opcode_) {
    case kSetLow:
        pinCommands_.push_back({t, opcode_, arguments_[0], arguments_[1]});
        setLowPins(arguments_[0], arguments_[1], t);
        break;
    case kSetHigh:
        pinCommands_.push_back({t, opcode_, arguments_[0], arguments_[1]});
        highValue_ = arguments_[0];
        highDirection_ = arguments_[1];
        break;
    case kReadLow:
        toHost_->produce(lowLevels(), t);
        break;
    case kReadHigh:
        toHost_->produce(highLevels(), t);
        break;
    case kLoopbackOn:
    case kLoopbackOff:
        loopback_ = opcode_ == kLoopbackOn;
        break;
    case kSetDivisor:
        divisor_ = static_cast<std::uint16_t>(arguments_[0] | arguments_[1] << 8);
        updateClockRate();
        break;
    case kSendImmediate:
        toHost_->sendImmediate(t);
        break;
    case kWaitHigh:
    case kWaitLow:
        waitOnGpiol1(opcode_ == kWaitHigh);
        break;
    case kDivideBy5Off:
    case kDivideBy5On:
        divideBy5_ = opcode_ == kDivideBy5On;
        updateClockRate();
        break;
    case kThreePhaseOn:
    case kThreePhaseOff:
        threePhase_ = opcode_ == kThreePhaseOn;
        updateClockRate();
        break;
    case kAdaptiveOn:
    case kAdaptiveOff:
        adaptive_ = opcode_ == kAdaptiveOn;
        break;
    case kClockBits:
        shiftBits(0, (arguments_[0] & 7) + 1, false, t);
        engineTime_ = account(t, (arguments_[0] & 7) + 1);
        break;
    case kClockBytes:
        shiftBytes(nullptr, lengthField(arguments_), false, t);
        break;
    case kClockUntilHigh:
    case kClockUntilLow:
        // Clocking or not, the wait never ends: the level cannot change meanwhile.
        waitOnGpiol1(opcode_ == kClockUntilHigh);
        break;
    case kClockBytesUntilHigh:
    case kClockBytesUntilLow:
        clockBytesUntil(opcode_ == kClockBytesUntilHigh, t);
        break;
    }
}

// GPIOL1 is ADBUS5; nothing on the module drives it, so as an input it sits at its pull-up.
void Mpsse::waitOnGpiol1(bool untilHigh) {
    if (lowLevel(kGpiol1) != (untilHigh ? 1 : 0)) {
        stalled_ = true;
    }
}

void Mpsse::clockBytesUntil(bool untilHigh, Nanos t) {
    if (lowLevel(kGpiol1) == (untilHigh ? 1 : 0)) {
        return;
    }
    shiftBytes(nullptr, lengthField(arguments_), false, t);
}

// Clocks count bytes: out's when given, else data out held at its level; what comes in is
// queued for the host when reads is set.
void Mpsse::shiftBytes(const std::uint8_t* out, std::size_t count, bool reads, Nanos t) {
    const double byteNanos = 8 * bitNanos_;
    for (std::size_t k = 0; k < count; ++k) {
        const Nanos begin = t + static_cast<Nanos>(static_cast<double>(k) * byteNanos);
        const std::uint8_t sampled =
            shiftByte(out != nullptr ? out[k] : dataOutFill(), out != nullptr, begin);
        if (reads) {
            toHost_->produce(sampled,
                             t + static_cast<Nanos>(static_cast<double>(k + 1) * byteNanos));
        }
    }
    engineTime_ = account(t, 8.0 * static_cast<double>(count));
}

void Mpsse::shiftBitsCommand(Nanos t) {
    const int bits = (arguments_[0] & 7) + 1;
    const std::uint8_t sampled = shiftBits(arguments_[1], bits, opcode_ & kWritesData, t);
    engineTime_ = account(t, bits);
    if (opcode_ & kReadsData) {
        toHost_->produce(sampled, engineTime_);
    }
}

// TMS commands clock out up to seven bits on pin 3 (chip select in this wiring), LSB first,
// while data out holds bit 7 of the data byte.
void Mpsse::tmsCommand(Nanos t) {
    const int bits = (arguments_[0] & 7) + 1;
    const std::uint8_t data = arguments_[1];
    const int dataOut = data >> 7 & 1;
    std::uint8_t sampled = 0;
    for (int k = 0; k < bits; ++k) {
        const Nanos bitTime = t + bitsTime(k);
        lowValue_ = static_cast<std::uint8_t>((lowValue_ & ~0x08) | (data >> k & 1) << 3);
        updateChipSelect(bitTime);
        sampled = static_cast<std::uint8_t>(sampled >> 1 | clockBit(dataOut, bitTime) << 7);
    }
    engineTime_ = account(t, bits);
    if (opcode_ & kReadsData) {
        toHost_->produce(sampled, engineTime_);
    }
}

std::uint8_t Mpsse::shiftByte(std::uint8_t out, bool writing, Nanos start) {
    const bool lsbFirst = isDataShift(opcode_) && (opcode_ & kLsbFirst);
    const bool idleLow = lowLevel(0) == 0;
    const bool cleanEdges = idleLow && (!writing || (opcode_ & kOutOnFalling));
    const bool flashClocked = flash_ != nullptr && flash_->selected() && (lowDirection_ & 0x01);
    if (!cleanEdges || loopback_ || (flashClocked && !flash_->atByteBoundary()) ||
        (flash_ != nullptr && flash_->selected() && !flashClocked)) {
        return shiftBits(out, 8, writing, start);
    }
    std::uint8_t sampled = 0xFF;
    if (flashClocked) {
        const std::uint8_t lineOut = writing && !(lowDirection_ & 0x02) ? 0xFF : out;
        const std::uint8_t seen = lsbFirst ? reverseBits(lineOut) : lineOut;
        sampled = flash_->exchangeByte(seen, start + bitsTime(8));
        sampled = lsbFirst ? reverseBits(sampled) : sampled;
    }
    if (writing) {
        const int lastBit = lsbFirst ? out >> 7 & 1 : out & 1;
        lowValue_ = static_cast<std::uint8_t>((lowValue_ & ~0x02) | lastBit << 1);
    }
    return dataInHeld_ >= 0 ? (dataInHeld_ ? 0xFF : 0x00) : sampled;
}

std::uint8_t Mpsse::shiftBits(std::uint8_t out, int bits, bool writing, Nanos start) {
    const bool lsbFirst = isDataShift(opcode_) && (opcode_ & kLsbFirst);
    std::uint8_t sampled = 0;
    for (int k = 0; k < bits; ++k) {
        const int outBit = writing ? (lsbFirst ? out >> k & 1 : out >> (7 - k) & 1) : -1;
        const int in = clockBit(outBit, start + bitsTime(k + 1));
        sampled = lsbFirst ? static_cast<std::uint8_t>(sampled >> 1 | in << 7)
                           : static_cast<std::uint8_t>(sampled << 1 | in);
    }
    return sampled;
}

// One clock period. The flash latches data in on the rising edge and shifts data out on the
// falling one. Data the engine changes on the flash's latching edge arrives too late for it, so
// the flash latches the level from before the edge; likewise the engine sampling on the falling
// edge of a clock that idles high catches the flash's previous bit.
int Mpsse::clockBit(int outBit, Nanos t) {
    const int before = lowLevel(1);
    if (outBit >= 0) {
        lowValue_ = static_cast<std::uint8_t>((lowValue_ & ~0x02) | outBit << 1);
    }
    const int after = lowLevel(1);
    const bool outOnRising = outBit >= 0 && isDataShift(opcode_) && !(opcode_ & kOutOnFalling);
    const int latched = outOnRising ? before : after;
    int sampled = dataInLine();
    if (flash_ != nullptr && (lowDirection_ & 0x01)) {
        if (lowLevel(0) == 0) {
            flash_->rising(latched, t);
            flash_->falling(t);
        } else {
            flash_->falling(t);
            const int inOnFalling = isDataShift(opcode_) && (opcode_ & kInOnFalling);
            sampled = inOnFalling ? sampled : dataInLine();
            flash_->rising(latched, t);
        }
    }
    return loopback_ ? after : sampled;
}

int Mpsse::dataInLine() const {
    if (dataInHeld_ >= 0) {
        return dataInHeld_;
    }
    return flash_ != nullptr ? flash_->output() : 1;
}

// The level on a low-byte pin: the driven value of an output, the line's pull-up for an input
// (data in shows what the flash drives).
int Mpsse::lowLevel(int pin) const {
    if (!active_) {
        return 1;
    }
    if (lowDirection_ >> pin & 1) {
        return lowValue_ >> pin & 1;
    }
    return pin == 2 ? dataInLine() : 1;
}

std::uint8_t Mpsse::lowLevels() const {
    std::uint8_t levels = 0;
    for (int pin = 0; pin < 8; ++pin) {
        levels = static_cast<std::uint8_t>(levels | lowLevel(pin) << pin);
    }
    return levels;
}

std::uint8_t Mpsse::highLevels() const {
    return static_cast<std::uint8_t>((highValue_ & highDirection_) | ~highDirection_);
}

void Mpsse::setLowPins(std::uint8_t value, std::uint8_t direction, Nanos t) {
    const int clockBefore = lowLevel(0);
    lowValue_ = value;
    lowDirection_ = direction;
    updateChipSelect(t);
    const int clockAfter = lowLevel(0);
    if (flash_ != nullptr && clockAfter != clockBefore) {
        // A clock edge made by hand reaches the flash like any other.
        clockAfter ? flash_->rising(lowLevel(1), t) : flash_->falling(t);
    }
}

void Mpsse::updateChipSelect(Nanos t) {
    const bool selected = lowLevel(3) == 0;
    if (flash_ != nullptr && selected != chipSelected_) {
        flash_->select(selected, t);
    }
    chipSelected_ = selected;
}

// Serial clock = base / ((1 + divisor) * 2); three-phase clocking stretches each bit to 1.5
// periods.
void Mpsse::updateClockRate() {
    const double base = divideBy5_ ? 12e6 : 60e6;
    bitNanos_ = 1e9 / base * (1.0 + divisor_) * 2.0 * (threePhase_ ? 1.5 : 1.0);
}

Nanos Mpsse::bitsTime(double bits) const {
    return static_cast<Nanos>(bits * bitNanos_ + 0.5);
}

Nanos Mpsse::account(Nanos start, double bits) {
    const Nanos duration = bitsTime(bits);
    serialClockNanos_ += duration;
    return start + duration;
}

} // namespace ftsim
