/*
 * Simulates an SPI NOR flash at the level of its pins, with the caller supplying the time. Bits
 * from rising, or whole bytes from exchangeByte, reach latchByte, which walks a frame through its
 * opcode, address, dummy and data phases, while loadOutput prepares the byte that goes out next.
 * Programs, erases and register writes act only when select(false) ends the frame and endFrame
 * calls executeFrame. Programs and erases change the array at once and then hold the part busy; a
 * non-volatile register write waits in pendingValues_ until busy(t) finds its cycle over. The
 * array is reached through array_, which points into memory_ or into the mapped file.
 */
#include "flash.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ftsim {

namespace {

// Erase types, register reads and writes, address-mode commands and the error clear are looked up
// in part_ and registers_ instead, since they differ by part.
enum : std::uint8_t {
    kPageProgram = 0x02,
    kRead = 0x03,
    kWriteDisable = 0x04,
    kWriteEnable = 0x06,
    kFastRead = 0x0B,
    kFastRead4 = 0x0C,
    kPageProgram4 = 0x12,
    kRead4 = 0x13,
    kReadSfdp = 0x5A,
    kBulkErase = 0x60,
    kReadFlagStatus = 0x70,
    kLockBlock = 0x36,
    kUnlockBlock = 0x39,
    kReadBlockLock = 0x3D,
    kLockAll = 0x7E,
    kUnlockAll = 0x98,
    kReadIdAlternate = 0x9E,
    kReadId = 0x9F,
    kBulkEraseAlternate = 0xC7,
    kResetEnable = 0x66,
    kResetMemory = 0x99,
};

// shownValue adds these bits from the model's state, and setRegister strips them from a value
// before storing it.
enum : std::uint8_t { kBusyBit = 0x01, kWriteEnableBit = 0x02, kReadyFlag = 0x80 };

// Per-block locks cover 64 KiB blocks (the parts' own lock the top and bottom blocks' 4 KiB
// sectors one by one; the model does not).
constexpr std::uint32_t kLockBlockSize = 64 * 1024;

// READ ID answers this many bytes (the part's, then zeros: Micron's extended data, the factory's
// unique id, all zero here); past them the part drives nothing.
constexpr std::uint32_t kIdentificationLength = 20;

// After reset memory the part takes no command for a while; tens of microseconds by the notes
// (not confirmed), so the longest of them.
constexpr Nanos kResetRecovery = 90 * kMicrosecond;

bool isRead(std::uint8_t opcode) {
    return opcode == kRead || opcode == kFastRead || opcode == kRead4 || opcode == kFastRead4;
}
bool isPageProgram(std::uint8_t opcode) {
    return opcode == kPageProgram || opcode == kPageProgram4;
}
bool withDummyByte(std::uint8_t opcode) {
    return opcode == kFastRead || opcode == kFastRead4 || opcode == kReadSfdp;
}

bool isReset(std::uint8_t opcode) {
    return opcode == kResetEnable || opcode == kResetMemory;
}

} // namespace

Flash::Flash(const FlashPart& part)
    : part_(&part), memory_(part.size, 0xFF), pageBuffer_(part.pageSize) {
    // The register set must be in place before reset, which walks its layouts to fill in the
    // delivered values.
    registers_ = registersOf(part);
    array_ = memory_.data();
    reset();
}

void Flash::usePart(const FlashPart& part) {
    // Copied because releaseFile clears filePath_.
    const std::string file = filePath_;
    // Done while part_ is still the old part: releaseFile copies size() bytes into memory_, which
    // has the old part's length.
    releaseFile();
    part_ = &part;
    registers_ = registersOf(part);
    memory_.assign(part.size, 0xFF);
    pageBuffer_.assign(part.pageSize, 0xFF);
    array_ = memory_.data();
    // Comes before the file is read, so registers its status file lacks hold the new part's
    // delivered values.
    deliveredRegisters();
    if (!file.empty()) {
        // If the mapping fails, the new part goes on in memory_ and filePath_ stays empty.
        keepInFile(file.c_str());
    }
    powerUpRegisters();
    // Also drops a register write still pending for the former part, which must not settle into
    // the new part's values.
    idle();
}

// A null result tells callers the opcode is no erase of this part. An opcode4 of 0 means the type
// has no four-byte opcode and must not match opcode 0.
const EraseType* Flash::eraseOf(std::uint8_t opcode) const {
    for (const EraseType& erase : part_->erases) {
        if (erase.opcode == opcode || (erase.opcode4 != 0 && erase.opcode4 == opcode)) {
            return &erase;
        }
    }
    return nullptr;
}

const RegisterRead* Flash::readOf(std::uint8_t opcode) const {
    for (const RegisterRead& read : registers_.reads) {
        if (read.opcode == opcode) {
            return &read;
        }
    }
    return nullptr;
}

const RegisterWrite* Flash::writeOf(std::uint8_t opcode) const {
    for (const RegisterWrite& write : registers_.writes) {
        if (write.opcode == opcode) {
            return &write;
        }
    }
    return nullptr;
}

// Several callers dereference the result unchecked, so a register named in the family's reads,
// writes or shownIn needs a layout.
const RegisterLayout* Flash::layoutOf(Register which) const {
    for (const RegisterLayout& layout : registers_.layouts) {
        if (layout.which == which) {
            return &layout;
        }
    }
    return nullptr;
}

bool Flash::hasFourByteMode() const {
    return registers_.fourByte.enter != 0 || registers_.fourByte.shownIn;
}

bool Flash::entersOrLeavesFourByteMode(std::uint8_t opcode) const {
    const FourByteEntry& entry = registers_.fourByte;
    // An enter or exit of 0 means the part has no such command, so opcode 0 must not match it.
    return opcode != 0 && (opcode == entry.enter || opcode == entry.exit);
}

bool Flash::isBlockLockCommand(std::uint8_t opcode) const {
    return registers_.protection.blockLocks &&
           (opcode == kLockBlock || opcode == kUnlockBlock || opcode == kReadBlockLock ||
            opcode == kLockAll || opcode == kUnlockAll);
}

// Decides the phase that follows the opcode and whether the log keeps an address. A four-byte read
// or program opcode counts as addressed even on a part without it; knownOpcode is what refuses it.
bool Flash::hasAddress(std::uint8_t opcode) const {
    const bool blockAddressed =
        opcode == kLockBlock || opcode == kUnlockBlock || opcode == kReadBlockLock;
    return isRead(opcode) || isPageProgram(opcode) || eraseOf(opcode) != nullptr ||
           (opcode == kReadSfdp && !part_->sfdp.empty()) ||
           (blockAddressed && isBlockLockCommand(opcode));
}

// What the part has: the four-byte-address opcodes only where it has them, READ SFDP only with an
// SFDP space, its family's registers and mode commands.
bool Flash::knownOpcode(std::uint8_t opcode) const {
    switch (opcode) {
    // These are answered here because hasAddress, asked in the default case, says yes to them for
    // every part.
    case kRead4:
    case kFastRead4:
    case kPageProgram4:
        return part_->fourByteOpcodes;
    case kWriteDisable:
    case kWriteEnable:
    case kBulkErase:
    case kReadIdAlternate:
    case kReadId:
    case kBulkEraseAlternate:
    case kResetEnable:
    case kResetMemory:
        return true;
    default:
        return hasAddress(opcode) || readOf(opcode) != nullptr || writeOf(opcode) != nullptr ||
               entersOrLeavesFourByteMode(opcode) || isBlockLockCommand(opcode) ||
               (opcode != 0 && opcode == registers_.errors.clearOpcode);
    }
}

bool Flash::dedicatedFourByte(std::uint8_t opcode) const {
    return opcode == kRead4 || opcode == kFastRead4 || opcode == kPageProgram4 ||
           (eraseOf(opcode) != nullptr && eraseOf(opcode)->opcode4 == opcode);
}

// READ SFDP keeps three address bytes in four-byte mode too.
int Flash::addressLength(std::uint8_t opcode) const {
    // So 03h takes three bytes, or four in four-byte mode, 13h takes four in either mode, and 5Ah
    // takes three in either.
    return dedicatedFourByte(opcode) || (fourByte_ && opcode != kReadSfdp) ? 4 : 3;
}

Flash::~Flash() {
    releaseFile();
}

void Flash::reset() {
    // Must precede the fill, because it copies the file's contents into memory_.
    releaseFile();
    std::fill(memory_.begin(), memory_.end(), 0xFF);
    deliveredRegisters();
    maximumTimings_ = false;
    stuckBusy_ = false;
    continuousRead_ = false;
    weakBits_.clear();
    commandsByOpcode_ = {};
    busyNanos_ = 0;
    frames_ = 0;
    powerUp();
}

// A new part as its maker delivers it.
void Flash::deliveredRegisters() {
    values_ = {};
    for (const RegisterLayout& layout : registers_.layouts) {
        valueOf(layout.which) = layout.delivered;
    }
}

void Flash::powerUpRegisters() {
    for (const RegisterLayout& layout : registers_.layouts) {
        std::uint16_t& value = valueOf(layout.which);
        // Volatile bits go back to their delivered state and the others stay: value 0x1D,
        // delivered 0x00 and volatileBits 0x0F give 0x10.
        value = static_cast<std::uint16_t>((value & ~layout.volatileBits) |
                                           (layout.delivered & layout.volatileBits));
    }
    const FourByteEntry& entry = registers_.fourByte;
    // Four-byte mode starts when the bit is set or, with powerUpWhenClear, when it is clear. A
    // part without such a bit starts in three-byte mode.
    fourByte_ = entry.powerUpIn && isSet(entry.powerUpIn) != entry.powerUpWhenClear;
    // Sized anew from the current part, 256 entries for 16 MiB, so this has to run after a change
    // of part.
    lockedBlocks_.assign(size() / kLockBlockSize, true);
    flagStatusOwed_ = false;
}

void Flash::idle() {
    writeEnable_ = false;
    cycleRunning_ = false;
    // A register write not yet settled is lost here, and the registers keep their old values.
    statusWritePending_ = false;
    cycleEnd_ = 0;
}

// The timing choice, the stuck-busy state, the weak bits and the counters are left alone here;
// reset clears those.
void Flash::powerUp() {
    powerUpRegisters();
    idle();
    selected_ = false;
    resetEnabled_ = false;
    resetEnd_ = 0;
    commands_.clear();
    startFrame();
}

void Flash::failProgramBits(std::uint32_t address, std::uint8_t mask) {
    // The address wraps into the array. The mask's set bits are the ones programPage will fail to
    // clear.
    weakBits_.emplace_back(address % size(), mask);
}

void Flash::select(bool selected, Nanos t) {
    // Only a change of level is an edge: a repeated select(true) must not restart a frame half
    // clocked in, nor a repeated select(false) log one twice.
    if (selected == selected_) {
        return;
    }
    if (selected) {
        selected_ = true;
        startFrame();
    } else {
        endFrame(t);
        selected_ = false;
    }
}

// streamAddress_ and pageBuffer_ are not cleared here, since completeAddress and the opcode byte
// of a page program set them before they are used.
void Flash::startFrame() {
    bitsInByte_ = 0;
    inByte_ = 0;
    frameBits_ = 0;
    outputValid_ = false;
    phase_ = Phase::Opcode;
    opcode_ = 0;
    ignored_ = false;
    addressBytes_ = 0;
    address_ = 0;
    dataBytes_ = 0;
    writeData_.clear();
}

void Flash::rising(int dataIn, Nanos t) {
    if (!selected_) {
        return;
    }
    // Bits come most significant first. Eight shifts push out whatever the previous byte left, so
    // inByte_ needs no clearing between bytes.
    inByte_ = static_cast<std::uint8_t>(inByte_ << 1 | (dataIn & 1));
    ++frameBits_;
    if (++bitsInByte_ == 8) {
        bitsInByte_ = 0;
        latchByte(inByte_, t);
    }
}

void Flash::falling(Nanos t) {
    if (!selected_) {
        return;
    }
    // The falling edge after a byte's eighth rising edge loads the next output byte with bit 7 at
    // the pin; the seven falling edges within a byte step outBit_ down to 0.
    if (bitsInByte_ == 0) {
        loadOutput(t);
    } else if (outputValid_ && outBit_ > 0) {
        --outBit_;
    }
}

int Flash::output() const {
    if (!selected_ || !outputValid_) {
        return 1;
    }
    return outByte_ >> outBit_ & 1;
}

std::uint8_t Flash::exchangeByte(std::uint8_t dataIn, Nanos t) {
    // Taken before the new byte is latched, since this output was loaded at the end of the
    // previous byte. In a frame's first byte nothing is driven, so the master samples 0xFF. The
    // caller must see to it that atByteBoundary holds.
    const std::uint8_t sampled = outputValid_ ? outByte_ : 0xFF;
    frameBits_ += 8;
    latchByte(dataIn, t);
    loadOutput(t);
    return sampled;
}

// While a cycle runs the part takes only its register reads; a part stuck on an error takes its
// clear too.
bool Flash::allowedWhileBusy(std::uint8_t opcode) const {
    return readOf(opcode) != nullptr || (erroredBusy() && opcode == registers_.errors.clearOpcode);
}

void Flash::latchByte(std::uint8_t byte, Nanos t) {
    switch (phase_) {
    case Phase::Opcode:
        opcode_ = byte;
        // Decided once per frame: a command that arrives during a cycle stays ignored even if the
        // cycle ends before the frame does. For a known opcode, busy(t) also settles a cycle that
        // is over, so executeFrame finds the write-enable latch already cleared.
        ignored_ = !knownOpcode(byte) || ((busy(t) || erroredBusy()) && !allowedWhileBusy(byte)) ||
                   (continuousRead_ && !isReset(byte)) || t < resetEnd_;
        if (isPageProgram(byte)) {
            // Columns the frame does not send stay 0xFF, which leaves the array unchanged when
            // programPage ANDs them in.
            std::fill(pageBuffer_.begin(), pageBuffer_.end(), 0xFF);
        }
        // An ignored frame goes through its phases too, so the log still gets its address and
        // length.
        phase_ = hasAddress(byte) ? Phase::Address : Phase::Data;
        return;
    case Phase::Address:
        // The high byte comes first: 01h, 23h, 45h give 0x012345.
        address_ = address_ << 8 | byte;
        if (++addressBytes_ == addressLength(opcode_)) {
            completeAddress();
        }
        return;
    case Phase::Dummy:
        phase_ = Phase::Data;
        return;
    case Phase::Data:
        // With a 256-byte page and address_ 0x10F0, data byte number 0x20 lands in column 0x10.
        if (isPageProgram(opcode_)) {
            // Bytes beyond the page's end wrap to its start; past a page the later ones win.
            pageBuffer_[(address_ + dataBytes_) % pageBuffer_.size()] = byte;
        } else if (writeOf(opcode_) != nullptr && writeData_.size() < 8) {
            writeData_.push_back(byte);
        }
        // Counts bytes that were not stored as well, which lets registerWrite notice a write that
        // is too long.
        ++dataBytes_;
        return;
    }
}

// A three-byte address in three-byte mode reaches the bank the bank register selects.
void Flash::completeAddress() {
    // An SFDP address indexes its own space, so it takes no bank and does not wrap at the array's
    // size.
    if (opcode_ != kReadSfdp) {
        const RegisterBit bank = registers_.bankAddress;
        // Bank 1 turns address 0x000010 into 0x01000010. A four-byte address already carries these
        // bits and skips this.
        if (addressBytes_ == 3 && bank) {
            const std::uint32_t selected = packedBits(valueOf(bank.in), bank.mask);
            address_ |= selected << 24;
        }
        // Address bits beyond the part's size are dropped, which keeps later indexing of array_
        // and lockedBlocks_ in range.
        address_ %= size();
    }
    // Reads advance streamAddress_, while address_ keeps the start for the command log and for
    // executeFrame.
    streamAddress_ = address_;
    phase_ = withDummyByte(opcode_) ? Phase::Dummy : Phase::Data;
}

// A register as a read shows it: with the address mode where the part shows it there, write
// enable and write in progress in the status register, the ready bit in the flag status.
std::uint16_t Flash::shownValue(Register which, bool inCycle) const {
    std::uint16_t value = valueOf(which);
    const RegisterBit shown = registers_.fourByte.shownIn;
    if (shown && shown.in == which && fourByte_) {
        value |= shown.mask;
    }
    if (which == Register::Status) {
        value |= (writeEnable_ ? kWriteEnableBit : 0) | (inCycle || erroredBusy() ? kBusyBit : 0);
    }
    if (which == Register::FlagStatus && !inCycle) {
        value |= kReadyFlag;
    }
    return value;
}

std::uint16_t Flash::readRegister(Register which, Nanos t) {
    // Asked before the value is taken, because it may settle a pending write and so change the
    // register being read.
    const bool inCycle = busy(t);
    // A read that still shows the cycle running leaves the debt standing; the first one that shows
    // ready lifts it and lets the next write enable through.
    if (which == Register::FlagStatus && !inCycle) {
        flagStatusOwed_ = false;
    }
    return shownValue(which, inCycle);
}

void Flash::loadOutput(Nanos t) {
    outBit_ = 7;
    // Runs at each byte boundary, after the incoming byte was latched, so dataBytes_ is the index
    // of the byte about to go out.
    outputValid_ = !ignored_ && phase_ == Phase::Data;
    if (!outputValid_) {
        return;
    }
    if (const RegisterRead* read = readOf(opcode_)) {
        // The register repeats for as long as the master clocks, low byte first: with two bytes,
        // indexes 0, 1, 2 shift by 0, 8, 0. Each byte reads the register anew, so polling within
        // one frame sees the cycle end.
        const int bytes = layoutOf(read->which)->bytes;
        outByte_ =
            static_cast<std::uint8_t>(readRegister(read->which, t) >> (8 * (dataBytes_ % bytes)));
        return;
    }
    switch (opcode_) {
    case kReadId:
    case kReadIdAlternate: {
        const auto& identification = part_->identification;
        outByte_ = dataBytes_ < identification.size() ? identification[dataBytes_] : 0x00;
        // Indexes 0 to 19 are driven; from 20 on output() gives 1 for each bit.
        outputValid_ = dataBytes_ < kIdentificationLength;
        return;
    }
    case kReadSfdp: // past its space the part reads FFh
        outByte_ = streamAddress_ < part_->sfdp.size() ? part_->sfdp[streamAddress_] : 0xFF;
        ++streamAddress_;
        return;
    case kReadBlockLock:
        outByte_ = lockedBlocks_[address_ / kLockBlockSize] ? 0x01 : 0x00;
        return;
    default:
        if (isRead(opcode_)) {
            outByte_ = array_[streamAddress_];
            // A read runs on past the last byte to address 0, so one frame can stream the whole
            // array and more.
            streamAddress_ = (streamAddress_ + 1) % size();
            return;
        }
        outputValid_ = false;
        return;
    }
}

// No timer ends a cycle: the first call with t at or past cycleEnd_ does, clearing the
// write-enable latch and committing a pending register write. A stuck part still settles its
// cycles but goes on reporting busy.
bool Flash::busy(Nanos t) {
    if (cycleRunning_ && t >= cycleEnd_) {
        cycleRunning_ = false;
        writeEnable_ = false;
        settleStatusWrite();
    }
    return stuckBusy_ || cycleRunning_;
}

// Passing time does not end this state; the program and erase error bits have to be cleared, as
// clearErrors does.
bool Flash::erroredBusy() const {
    const ErrorReport& errors = registers_.errors;
    return errors.busyUntilCleared && (isSet(errors.program) || isSet(errors.erase));
}

void Flash::settleStatusWrite() {
    if (!statusWritePending_) {
        return;
    }
    statusWritePending_ = false;
    commitRegisters(pendingValues_);
}

// The values written take effect; a writable mode bit (the bank register's EXTADD) sets the
// address mode.
void Flash::commitRegisters(const RegisterValues& values) {
    values_ = values;
    const RegisterBit shown = registers_.fourByte.shownIn;
    // Where the bit is read-only a register write cannot change the mode, and fourByte_ stays as
    // it is.
    if (shown && (layoutOf(shown.in)->writable & shown.mask) != 0) {
        takeModeFrom(shown.in);
    }
    saveRegisters();
}

// The mode bit, where the part shows it in this register, is the model's own state.
void Flash::takeModeFrom(Register which) {
    const RegisterBit shown = registers_.fourByte.shownIn;
    if (shown && shown.in == which) {
        fourByte_ = isSet(shown);
        // Once fourByte_ has taken the bit over, values_ drops it, and shownValue puts it back
        // into what a read sees.
        valueOf(which) &= static_cast<std::uint16_t>(~shown.mask);
    }
}

void Flash::saveRegisters() const {
    if (registersPath_.empty()) {
        return;
    }
    std::vector<std::uint8_t> bytes;
    // Layout order with the low byte first is the format loadRegisters expects, so the two must
    // change together. Volatile bits are written as 0 and are not taken back on loading.
    for (const RegisterLayout& layout : registers_.layouts) {
        const std::uint16_t kept =
            valueOf(layout.which) & static_cast<std::uint16_t>(~layout.volatileBits);
        for (int i = 0; i < layout.bytes; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(kept >> (8 * i)));
        }
    }
    if (std::FILE* file = std::fopen(registersPath_.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), file); // lost bytes read back as delivered
        std::fclose(file);
    }
}

// Back to the power-on mode: the write-enable latch cleared, continuous read left, the volatile
// register bits and the address mode as at power-up; the non-volatile bits stay.
void Flash::resetMemory(Nanos t) {
    // latchByte ignores this opcode while a cycle runs, so there is no cycle to stop here.
    writeEnable_ = false;
    continuousRead_ = false;
    powerUpRegisters();
    // latchByte ignores any opcode that arrives before this time, register reads included.
    resetEnd_ = t + kResetRecovery;
}

std::uint8_t Flash::nonVolatileStatus() const {
    return static_cast<std::uint8_t>(valueOf(Register::Status) &
                                     ~layoutOf(Register::Status)->volatileBits);
}

std::optional<std::uint16_t> Flash::registerValue(std::uint8_t readOpcode) const {
    const RegisterRead* read = readOf(readOpcode);
    if (read == nullptr) {
        return std::nullopt;
    }
    // No time is given here, so a cycle counts as running until some busy(t) call has ended it.
    // This look also leaves flagStatusOwed_ alone, unlike a read over the bus.
    return shownValue(read->which, stuckBusy_ || cycleRunning_);
}

bool Flash::setRegister(std::uint8_t readOpcode, std::uint16_t value) {
    const RegisterRead* read = readOf(readOpcode);
    if (read == nullptr) {
        return false;
    }
    // A status value of 0x9F is stored as 0x9C. Kept in values_, the busy bit would show in every
    // later status read.
    const std::uint16_t modelsOwn = read->which == Register::Status ? (kBusyBit | kWriteEnableBit)
                                    : read->which == Register::FlagStatus ? kReadyFlag
                                                                          : 0;
    valueOf(read->which) = static_cast<std::uint16_t>(value & ~modelsOwn);
    takeModeFrom(read->which);
    saveRegisters();
    return true;
}

std::optional<bool> Flash::quadEnable() const {
    const RegisterBit quad = registers_.quadEnable;
    if (!quad) {
        return std::nullopt;
    }
    return isSet(quad);
}

bool Flash::leaveInFourByteMode() {
    fourByte_ = hasFourByteMode();
    return fourByte_;
}

bool Flash::isProtected(std::uint32_t address, std::uint32_t length) const {
    return rangeProtected({*part_, registers_, values_, lockedBlocks_}, address, length);
}

// True when the range is protected; the part reports the refusal where its family does.
bool Flash::refusedAsProtected(std::uint32_t address, std::uint32_t length, RegisterBit error) {
    if (!isProtected(address, length)) {
        return false;
    }
    // Both the command's own error bit and the protection bit are set, each only where the part
    // has it. With busyUntilCleared this also leaves the part busy until the errors are cleared.
    // Because of this side effect callers test everything else first.
    for (const RegisterBit bit : {error, registers_.errors.protection}) {
        if (bit) {
            valueOf(bit.in) |= bit.mask;
        }
    }
    return true;
}

void Flash::endFrame(Nanos t) {
    // A select pulse with no complete opcode is neither counted nor logged.
    if (frameBits_ < 8) {
        return;
    }
    ++frames_;
    // Runs before resetEnabled_ is updated, because reset memory tests the flag as the frame
    // before left it.
    const bool acted = !ignored_ && executeFrame(t);
    // Reset memory acts only right after reset enable.
    resetEnabled_ = acted && opcode_ == kResetEnable;
    commands_.push_back({opcode_, hasAddress(opcode_) ? address_ : 0, dataBytes_, acted});
    ++commandsByOpcode_[opcode_];
}

// Whether the command the frame carried acted.
bool Flash::executeFrame(Nanos t) {
    // Exactly eight clocks: one stray bit after the opcode makes such a command refuse to act.
    const bool opcodeOnly = frameBits_ == 8;
    // The family's tables are asked before the fixed opcodes, so an opcode found in both is
    // handled as the family defines it.
    if (const RegisterWrite* write = writeOf(opcode_)) {
        return registerWrite(*write, t);
    }
    if (entersOrLeavesFourByteMode(opcode_)) {
        return opcodeOnly && fourByteModeCommand();
    }
    if (isBlockLockCommand(opcode_) && opcode_ != kReadBlockLock) {
        return blockLockCommand();
    }
    if (opcode_ != 0 && opcode_ == registers_.errors.clearOpcode) {
        if (opcodeOnly) {
            clearErrors();
        }
        return opcodeOnly;
    }
    switch (opcode_) {
    case kWriteEnable:
        // A part that requires it takes no write enable, and so starts no cycle, until its flag
        // status was read ready after its last program or erase.
        if (opcodeOnly && !flagStatusOwed_) {
            writeEnable_ = true;
            return true;
        }
        return false;
    case kWriteDisable:
        if (opcodeOnly) {
            writeEnable_ = false;
        }
        return opcodeOnly;
    case kBulkErase:
    case kBulkEraseAlternate:
        return opcodeOnly && chipEraseCommand(t);
    case kReadSfdp:
        return addressBytes_ == 3;
    case kResetEnable:
        return opcodeOnly;
    case kResetMemory:
        if (opcodeOnly && resetEnabled_) {
            resetMemory(t);
            return true;
        }
        return false;
    default:
        break;
    }
    // The data already went out during the frame; what is judged here, for the log, is whether the
    // address was complete. A register read must have none.
    if (isRead(opcode_) || readOf(opcode_) != nullptr || opcode_ == kReadBlockLock) {
        return addressBytes_ == (hasAddress(opcode_) ? addressLength(opcode_) : 0);
    }
    if (isPageProgram(opcode_)) {
        return pageProgramCommand(t);
    }
    if (const EraseType* type = eraseOf(opcode_)) {
        return eraseCommand(*type, t);
    }
    // READ ID ends here, its bytes already sent.
    return true;
}

bool Flash::chipEraseCommand(Nanos t) {
    if (!writeEnable_ || refusedAsProtected(0, size(), registers_.errors.erase)) {
        return false;
    }
    // The array changes at once and the cycle only holds the part busy, so a power-up in mid-cycle
    // finds the erase done.
    erase(0, size());
    startProgramOrErase(t, part_->chipErase);
    return true;
}

bool Flash::pageProgramCommand(Nanos t) {
    const std::uint32_t page = part_->pageSize;
    // With a three-byte address the opcode and address take 32 bits, so at least 40 are needed, in
    // whole bytes: 32 or 41 bits program nothing.
    const bool complete = frameBits_ > 8u * (1 + addressLength(opcode_)) && frameBits_ % 8 == 0;
    // Protection is checked for the whole page, however few bytes were sent, and last, so that a
    // command without write enable raises no error bit.
    if (!complete || !writeEnable_ ||
        refusedAsProtected(address_ / page * page, page, registers_.errors.program)) {
        return false;
    }
    programPage();
    startProgramOrErase(t, part_->pageProgram);
    return true;
}

// The data bytes go to the write's registers in turn, each within its writable bits; a bit
// programmed once stays set. A non-volatile write settles at the end of its cycle.
bool Flash::registerWrite(const RegisterWrite& write, Nanos t) {
    // Works on a copy, so a refused write leaves values_ untouched.
    RegisterValues values = values_;
    std::size_t used = 0;
    for (const Register which : write.registers) {
        const RegisterLayout& layout = *layoutOf(which);
        // A write may stop early at a register's end: one data byte for two one-byte registers
        // sets the first and leaves the second.
        if (used + layout.bytes > writeData_.size()) {
            break;
        }
        std::uint16_t data = 0;
        for (int i = 0; i < layout.bytes; ++i) {
            data = static_cast<std::uint16_t>(data | writeData_[used++] << (8 * i));
        }
        std::uint16_t& value = values[static_cast<std::size_t>(which)];
        // With value 0x08, data 0x01, writable 0x0F and oneTime 0x08 the result is 0x09: the
        // one-time bit survives a 0 written to it.
        value = static_cast<std::uint16_t>((value & ~layout.writable) | (data & layout.writable) |
                                           (value & layout.oneTime));
    }
    // Every data byte must have found a register: three bytes sent to two one-byte registers make
    // used 2 and dataBytes_ 3, and the write is refused.
    const bool whole = used > 0 && used == dataBytes_ && frameBits_ % 8 == 0;
    if (!whole || (write.needsWriteEnable && !writeEnable_)) {
        return false;
    }
    if (write.volatileOnly) {
        commitRegisters(values);
        return true;
    }
    // Until the cycle ends, reads go on showing the old values from values_.
    pendingValues_ = values;
    statusWritePending_ = true;
    startCycle(t, write.cycle.value_or(part_->statusWrite));
    return true;
}

bool Flash::fourByteModeCommand() {
    const FourByteEntry& entry = registers_.fourByte;
    if (entry.needsWriteEnable && !writeEnable_) {
        return false;
    }
    // The caller lets only the enter and exit opcodes through, so anything but enter means exit.
    fourByte_ = opcode_ == entry.enter;
    return true;
}

// Locks and unlocks take effect at once; they are lost at power-up, when every block is locked.
bool Flash::blockLockCommand() {
    const bool addressed = opcode_ == kLockBlock || opcode_ == kUnlockBlock;
    // A single-block command needs its whole address and no data byte; the all-block ones need the
    // opcode alone.
    const bool complete =
        addressed ? addressBytes_ == addressLength(opcode_) && dataBytes_ == 0 : frameBits_ == 8;
    if (!complete || !writeEnable_) {
        return false;
    }
    const bool lock = opcode_ == kLockBlock || opcode_ == kLockAll;
    if (addressed) {
        lockedBlocks_[address_ / kLockBlockSize] = lock;
    } else {
        std::fill(lockedBlocks_.begin(), lockedBlocks_.end(), lock);
    }
    return true;
}

void Flash::clearErrors() {
    const ErrorReport& errors = registers_.errors;
    for (const RegisterBit bit : {errors.program, errors.erase, errors.protection}) {
        if (bit) {
            valueOf(bit.in) &= static_cast<std::uint16_t>(~bit.mask);
        }
    }
}

// An erase of the unit around the address. S25FL-S parameter sectors: the 4 KiB erase reaches
// only them, at the bottom of the array or, with TBPARM set, at its top.
bool Flash::erasable(const EraseType& erase, std::uint32_t start) const {
    if (part_->parameterSectors == 0 || erase.size != 4 * 1024) {
        return true;
    }
    // With 32 parameter sectors of 4 KiB the region is 128 KiB: starts below 0x20000 pass at the
    // bottom, or on a 32 MiB part starts from 0x1FE0000 on at the top. A part without the bit
    // counts as bottom.
    const std::uint32_t parameterSize = part_->parameterSectors * erase.size;
    const RegisterBit top = registers_.parameterSectorsAtTop;
    const bool atTop = isSet(top);
    return atTop ? start >= size() - parameterSize : start < parameterSize;
}

bool Flash::eraseCommand(const EraseType& type, Nanos t) {
    // Rounds down to the erase unit: for 4 KiB, address 0x012345 starts at 0x012000.
    const std::uint32_t start = address_ / type.size * type.size;
    const bool complete = frameBits_ == 8u * (1 + addressLength(opcode_));
    // refusedAsProtected comes last because it may set error bits, which an incomplete or disabled
    // command must not do.
    if (!complete || !writeEnable_ || !erasable(type, start) ||
        refusedAsProtected(start, type.size, registers_.errors.erase)) {
        return false;
    }
    erase(start, type.size);
    startProgramOrErase(t, type.time);
    return true;
}

void Flash::startCycle(Nanos t, const CycleTime& time) {
    const Nanos duration = maximumTimings_ ? time.maximum : time.typical;
    cycleRunning_ = true;
    cycleEnd_ = t + duration;
    // The full duration is counted at the start, even if a power-up later cuts the cycle short.
    busyNanos_ += duration;
}

void Flash::startProgramOrErase(Nanos t, const CycleTime& time) {
    startCycle(t, time);
    // Register writes call startCycle directly and so leave this debt as it was.
    flagStatusOwed_ = part_->flagStatusRequired;
}

void Flash::programPage() {
    const std::uint32_t pageSize = part_->pageSize;
    const std::uint32_t page = address_ / pageSize * pageSize;
    for (const auto& [address, mask] : weakBits_) {
        if (address / pageSize * pageSize == page) {
            // Forcing the bit to 1 in the buffer keeps it from being cleared: mask 0x01 with data
            // 0x00 over an erased byte leaves 0x01. No error bit is set for it.
            pageBuffer_[address % pageSize] |= mask;
        }
    }
    std::uint8_t* target = array_ + page;
    for (std::uint32_t column = 0; column < pageSize; ++column) {
        // Programming can only clear bits: 0xF0 over 0x3C gives 0x30. Setting them again takes an
        // erase.
        target[column] &= pageBuffer_[column];
    }
}

void Flash::erase(std::uint32_t address, std::uint32_t length) {
    std::memset(array_ + address, 0xFF, length);
}

int Flash::keepInFile(const char* path) {
    // Happens for an empty path too, so such a call simply ends the keeping in a file.
    releaseFile();
    if (path == nullptr || *path == '\0') {
        return 0;
    }
    std::size_t oldSize = 0;
    // On failure the array stays in memory_, with the contents releaseFile put back there.
    if (const int error = file_.map(path, size(), oldSize)) {
        return error;
    }
    filePath_ = path;
    // From here on programs and erases write straight into the mapping. What memory_ held is not
    // copied over; the file's contents win.
    array_ = file_.data();
    loadRegisters(std::string(path) + ".status");
    // Needs the registers loaded first, since the starting address mode may depend on a
    // non-volatile bit.
    powerUpRegisters();
    // The mapping grew the file with zeros, which would read as programmed data. A 4 KiB file is
    // filled with FFh from offset 0x1000 on.
    if (oldSize < size()) {
        std::memset(array_ + oldSize, 0xFF, size() - oldSize); // what the file lacks is erased
    }
    return 0;
}

void Flash::syncFile() {
    file_.sync();
}

void Flash::loadRegisters(const std::string& path) {
    // Set even when the file does not exist yet, so that the first saveRegisters creates it.
    registersPath_ = path;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return;
    }
    std::uint8_t bytes[2 * kRegisterCount] = {};
    const std::size_t length = std::fread(bytes, 1, sizeof bytes, file);
    std::fclose(file);
    std::size_t at = 0;
    for (const RegisterLayout& layout : registers_.layouts) {
        // A short file ends the loading at the first register it does not hold whole; that one and
        // those after it keep their present values.
        if (at + layout.bytes > length) {
            return;
        }
        std::uint16_t kept = 0;
        for (int i = 0; i < layout.bytes; ++i) {
            kept = static_cast<std::uint16_t>(kept | bytes[at++] << (8 * i));
        }
        std::uint16_t& value = valueOf(layout.which);
        // Volatile bits come from the present value, whatever the file says.
        value = static_cast<std::uint16_t>((value & layout.volatileBits) |
                                           (kept & ~layout.volatileBits));
    }
}

// The array goes back to memory with the file's last contents.
void Flash::releaseFile() {
    // Cleared even when no file is mapped, so that later register changes no longer reach the old
    // status file.
    registersPath_.clear();
    if (!file_.mapped()) {
        return;
    }
    // Must come before unmap, while the view is still valid, and while size() still matches both
    // buffers.
    std::memcpy(memory_.data(), file_.data(), size());
    file_.sync();
    file_.unmap();
    filePath_.clear();
    // array_ pointed into the view that is now gone, so it has to move back before the array is
    // used again.
    array_ = memory_.data();
}

} // namespace ftsim
