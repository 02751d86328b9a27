#include "flash.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ftsim {

namespace {

enum : std::uint8_t {
    kWriteStatus = 0x01,
    kPageProgram = 0x02,
    kRead = 0x03,
    kWriteDisable = 0x04,
    kReadStatus = 0x05,
    kWriteEnable = 0x06,
    kFastRead = 0x0B,
    kSubsectorErase = 0x20,
    kReadSfdp = 0x5A,
    kBulkErase = 0x60,
    kReadFlagStatus = 0x70,
    kReadIdAlternate = 0x9E,
    kReadId = 0x9F,
    kBulkEraseAlternate = 0xC7,
    kSectorErase = 0xD8,
    kResetEnable = 0x66,
    kResetMemory = 0x99,
};

enum : std::uint8_t { kBusyBit = 0x01, kWriteEnableBit = 0x02, kWritableStatusBits = 0xFC };

// READ ID: manufacturer, memory type, capacity, then the length of the extended data that follows
// and that data (device configuration and the factory's unique id, all zero here).
constexpr std::uint8_t kIdentification[] = {0x20, 0xBA, 0x18, 0x10};
constexpr std::uint32_t kIdentificationLength = 20;

// READ SFDP (JESD216, as the N25Q128's data sheet gives it): the header and one parameter header,
// for the basic flash parameter table of nine words at 30h. Past the table the part reads FFh.
constexpr std::uint8_t kSfdpTablesAt = 0x30;
constexpr std::uint8_t kSfdpHeader[] = {
    'S',  'F',  'D',  'P',  0x00, 0x01, 0x00, 0xFF, // revision 1.0, one parameter header
    0x00, 0x00, 0x01, 0x09, 0x30, 0x00, 0x00, 0xFF, // the basic table, 1.0, nine words at 30h
};
constexpr std::uint8_t kSfdpBasicTable[] = {
    0xE5, 0x20, 0xF9, 0xFF, // 4 KiB erase 20h, three-byte addresses, dual and quad reads
    0xFF, 0xFF, 0xFF, 0x07, // 2^27 bits
    0x29, 0xEB, 0x27, 0x6B, // 1-4-4 read EBh, 1-1-4 read 6Bh
    0x27, 0x3B, 0x27, 0xBB, // 1-1-2 read 3Bh, 1-2-2 read BBh
    0xFF, 0xFF, 0xFF, 0xFF, // 2-2-2 and 4-4-4
    0xFF, 0xFF, 0x27, 0xBB, // 2-2-2 read BBh
    0xFF, 0xFF, 0x29, 0xEB, // 4-4-4 read EBh
    0x0C, 0x20, 0x10, 0xD8, // erase types: 4 KiB 20h, 64 KiB D8h
    0x00, 0x00, 0x00, 0x00, // no third or fourth
};

std::uint8_t sfdpByte(std::uint32_t address) {
    if (address < sizeof kSfdpHeader) {
        return kSfdpHeader[address];
    }
    const std::uint32_t inTable = address - kSfdpTablesAt;
    return address >= kSfdpTablesAt && inTable < sizeof kSfdpBasicTable ? kSfdpBasicTable[inTable]
                                                                        : 0xFF;
}

struct CycleTime {
    Nanos typical;
    Nanos maximum;
};
// The notes confirm the page, sector and bulk figures; subsector erase and status write are the
// part's data sheet values.
constexpr CycleTime kPageProgramTime{500 * kMicrosecond, 5 * kMillisecond};
constexpr CycleTime kSectorEraseTime{700 * kMillisecond, 3 * kSecond};
constexpr CycleTime kSubsectorEraseTime{250 * kMillisecond, 800 * kMillisecond};
constexpr CycleTime kBulkEraseTime{170 * kSecond, 250 * kSecond};
constexpr CycleTime kStatusWriteTime{1300 * kMicrosecond, 8 * kMillisecond};
// After reset memory the part takes no command for a while; tens of microseconds by the notes
// (not confirmed), so the longest of them.
constexpr Nanos kResetRecovery = 90 * kMicrosecond;

bool hasAddress(std::uint8_t opcode) {
    switch (opcode) {
    case kPageProgram:
    case kRead:
    case kFastRead:
    case kReadSfdp:
    case kSubsectorErase:
    case kSectorErase:
        return true;
    default:
        return false;
    }
}

bool knownOpcode(std::uint8_t opcode) {
    switch (opcode) {
    case kWriteStatus:
    case kWriteDisable:
    case kReadStatus:
    case kWriteEnable:
    case kBulkErase:
    case kReadFlagStatus:
    case kReadIdAlternate:
    case kReadId:
    case kBulkEraseAlternate:
    case kResetEnable:
    case kResetMemory:
        return true;
    default:
        return hasAddress(opcode);
    }
}

// The only commands the part takes while a program or erase cycle runs.
bool allowedWhileBusy(std::uint8_t opcode) {
    return opcode == kReadStatus || opcode == kReadFlagStatus;
}

bool isReset(std::uint8_t opcode) {
    return opcode == kResetEnable || opcode == kResetMemory;
}

} // namespace

Flash::Flash() : memory_(kSize, 0xFF) {
    array_ = memory_.data();
    reset();
}

Flash::~Flash() {
    releaseFile();
}

void Flash::reset() {
    releaseFile();
    std::fill(memory_.begin(), memory_.end(), 0xFF);
    statusBits_ = 0;
    pendingStatusBits_ = 0;
    writeEnable_ = false;
    cycleRunning_ = false;
    statusWritePending_ = false;
    cycleEnd_ = 0;
    selected_ = false;
    maximumTimings_ = false;
    stuckBusy_ = false;
    continuousRead_ = false;
    resetEnabled_ = false;
    resetEnd_ = 0;
    weakBits_.clear();
    commands_.clear();
    commandsByOpcode_ = {};
    busyNanos_ = 0;
    frames_ = 0;
    startFrame();
}

void Flash::powerUp() {
    writeEnable_ = false;
    cycleRunning_ = false;
    statusWritePending_ = false;
    pendingStatusBits_ = 0;
    cycleEnd_ = 0;
    selected_ = false;
    commands_.clear();
    startFrame();
}

void Flash::failProgramBits(std::uint32_t address, std::uint8_t mask) {
    weakBits_.emplace_back(address % kSize, mask);
}

void Flash::select(bool selected, Nanos t) {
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
}

void Flash::rising(int dataIn, Nanos t) {
    if (!selected_) {
        return;
    }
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
    const std::uint8_t sampled = outputValid_ ? outByte_ : 0xFF;
    frameBits_ += 8;
    latchByte(dataIn, t);
    loadOutput(t);
    return sampled;
}

void Flash::latchByte(std::uint8_t byte, Nanos t) {
    switch (phase_) {
    case Phase::Opcode:
        opcode_ = byte;
        ignored_ = !knownOpcode(byte) || (busy(t) && !allowedWhileBusy(byte)) ||
                   (continuousRead_ && !isReset(byte)) || t < resetEnd_;
        if (byte == kPageProgram) {
            std::memset(pageBuffer_, 0xFF, sizeof pageBuffer_);
        }
        phase_ = hasAddress(byte) ? Phase::Address : Phase::Data;
        return;
    case Phase::Address:
        address_ = (address_ << 8 | byte) % kSize;
        if (++addressBytes_ == 3) {
            streamAddress_ = address_;
            phase_ = opcode_ == kFastRead || opcode_ == kReadSfdp ? Phase::Dummy : Phase::Data;
        }
        return;
    case Phase::Dummy:
        phase_ = Phase::Data;
        return;
    case Phase::Data:
        if (opcode_ == kPageProgram) {
            // Bytes beyond the page's end wrap to its start; past 256 the later ones win.
            pageBuffer_[(address_ + dataBytes_) % kPageSize] = byte;
        } else if (opcode_ == kWriteStatus && dataBytes_ == 0) {
            statusValue_ = byte;
        }
        ++dataBytes_;
        return;
    }
}

void Flash::loadOutput(Nanos t) {
    outBit_ = 7;
    outputValid_ = !ignored_ && phase_ == Phase::Data;
    if (!outputValid_) {
        return;
    }
    switch (opcode_) {
    case kReadStatus:
        outByte_ = statusRegister(t);
        return;
    case kReadFlagStatus:
        outByte_ = busy(t) ? 0x00 : 0x80; // bit 7: program/erase controller ready
        return;
    case kReadId:
    case kReadIdAlternate:
        outByte_ = dataBytes_ < sizeof kIdentification ? kIdentification[dataBytes_] : 0x00;
        outputValid_ = dataBytes_ < kIdentificationLength;
        return;
    case kRead:
    case kFastRead:
        outByte_ = array_[streamAddress_];
        streamAddress_ = (streamAddress_ + 1) % kSize;
        return;
    case kReadSfdp:
        outByte_ = sfdpByte(streamAddress_++);
        return;
    default:
        outputValid_ = false;
        return;
    }
}

bool Flash::busy(Nanos t) {
    if (cycleRunning_ && t >= cycleEnd_) {
        cycleRunning_ = false;
        writeEnable_ = false;
        settleStatusWrite();
    }
    return stuckBusy_ || cycleRunning_;
}

void Flash::settleStatusWrite() {
    if (!statusWritePending_) {
        return;
    }
    statusBits_ = pendingStatusBits_;
    statusWritePending_ = false;
    saveStatusBits();
}

void Flash::saveStatusBits() const {
    if (statusPath_.empty()) {
        return;
    }
    const int fd = ::open(statusPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        const ssize_t written = ::write(fd, &statusBits_, 1);
        static_cast<void>(written); // a lost byte reads back as no protection, as on a new part
        ::close(fd);
    }
}

// Back to the power-on mode: the write-enable latch cleared, continuous read left; the
// non-volatile status bits stay.
void Flash::resetMemory(Nanos t) {
    writeEnable_ = false;
    continuousRead_ = false;
    resetEnd_ = t + kResetRecovery;
}

std::uint8_t Flash::statusRegister(Nanos t) {
    const bool inCycle = busy(t);
    return static_cast<std::uint8_t>(statusBits_ | (writeEnable_ ? kWriteEnableBit : 0) |
                                     (inCycle ? kBusyBit : 0));
}

// Block protection: BP3..BP0 (status bits 6, 4, 3, 2) protect 2^(BP-1) sectors at the top of the
// array, or at the bottom when TB (bit 5) is set; 9 and above protect everything.
bool Flash::isProtected(std::uint32_t address, std::uint32_t length) const {
    const unsigned level = (statusBits_ >> 2 & 0x7) | (statusBits_ >> 3 & 0x8);
    if (level == 0) {
        return false;
    }
    const std::uint32_t sectors = level >= 9 ? kSize / kSectorSize : 1u << (level - 1);
    const std::uint32_t size = sectors * kSectorSize;
    const bool bottom = statusBits_ & 0x20;
    const std::uint32_t start = bottom ? 0 : kSize - size;
    return address < start + size && start < address + length;
}

void Flash::endFrame(Nanos t) {
    if (frameBits_ < 8) {
        return;
    }
    ++frames_;
    const bool wholeBytes = frameBits_ % 8 == 0;
    bool acted = false;
    if (!ignored_) {
        acted = true;
        switch (opcode_) {
        case kWriteEnable:
        case kWriteDisable:
            acted = frameBits_ == 8;
            if (acted) {
                writeEnable_ = opcode_ == kWriteEnable;
            }
            break;
        case kWriteStatus:
            acted = frameBits_ == 16 && writeEnable_;
            if (acted) {
                pendingStatusBits_ = statusValue_ & kWritableStatusBits;
                statusWritePending_ = true;
                startCycle(t, kStatusWriteTime.typical, kStatusWriteTime.maximum);
            }
            break;
        case kPageProgram:
            acted = frameBits_ > 32 && wholeBytes && writeEnable_ &&
                    !isProtected(address_ / kPageSize * kPageSize, kPageSize);
            if (acted) {
                programPage();
                startCycle(t, kPageProgramTime.typical, kPageProgramTime.maximum);
            }
            break;
        case kSectorErase:
        case kSubsectorErase: {
            const std::uint32_t size = opcode_ == kSectorErase ? kSectorSize : kSubsectorSize;
            const std::uint32_t start = address_ / size * size;
            acted = frameBits_ == 32 && writeEnable_ && !isProtected(start, size);
            if (acted) {
                erase(start, size);
                const CycleTime& time =
                    opcode_ == kSectorErase ? kSectorEraseTime : kSubsectorEraseTime;
                startCycle(t, time.typical, time.maximum);
            }
            break;
        }
        case kBulkErase:
        case kBulkEraseAlternate:
            acted = frameBits_ == 8 && writeEnable_ && !isProtected(0, kSize);
            if (acted) {
                erase(0, kSize);
                startCycle(t, kBulkEraseTime.typical, kBulkEraseTime.maximum);
            }
            break;
        case kRead:
        case kFastRead:
        case kReadSfdp:
            acted = addressBytes_ == 3;
            break;
        case kResetEnable:
            acted = frameBits_ == 8;
            break;
        case kResetMemory:
            acted = frameBits_ == 8 && resetEnabled_;
            if (acted) {
                resetMemory(t);
            }
            break;
        default:
            break;
        }
    }
    // Reset memory acts only right after reset enable.
    resetEnabled_ = acted && opcode_ == kResetEnable;
    commands_.push_back({opcode_, hasAddress(opcode_) ? address_ : 0, dataBytes_, acted});
    ++commandsByOpcode_[opcode_];
}

void Flash::startCycle(Nanos t, Nanos typical, Nanos maximum) {
    const Nanos duration = maximumTimings_ ? maximum : typical;
    cycleRunning_ = true;
    cycleEnd_ = t + duration;
    busyNanos_ += duration;
}

void Flash::programPage() {
    const std::uint32_t page = address_ / kPageSize * kPageSize;
    for (const auto& [address, mask] : weakBits_) {
        if (address / kPageSize * kPageSize == page) {
            pageBuffer_[address % kPageSize] |= mask;
        }
    }
    std::uint8_t* target = array_ + page;
    for (std::uint32_t column = 0; column < kPageSize; ++column) {
        target[column] &= pageBuffer_[column];
    }
}

void Flash::erase(std::uint32_t address, std::uint32_t length) {
    std::memset(array_ + address, 0xFF, length);
}

int Flash::keepInFile(const char* path) {
    releaseFile();
    if (path == nullptr || *path == '\0') {
        return 0;
    }
    const int fd = ::open(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        return errno;
    }
    struct stat info {};
    int error = ::fstat(fd, &info) == 0 ? 0 : errno;
    const off_t oldSize = info.st_size;
    if (error == 0 && oldSize < static_cast<off_t>(kSize) && ::ftruncate(fd, kSize) != 0) {
        error = errno;
    }
    void* mapping = MAP_FAILED;
    if (error == 0) {
        mapping = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        error = mapping == MAP_FAILED ? errno : 0;
    }
    ::close(fd);
    if (error != 0) {
        return error;
    }
    mapping_ = mapping;
    filePath_ = path;
    array_ = static_cast<std::uint8_t*>(mapping);
    loadStatusBits(std::string(path) + ".status");
    if (oldSize < static_cast<off_t>(kSize)) {
        std::memset(array_ + oldSize, 0xFF, kSize - oldSize); // what the file lacks is erased
    }
    return 0;
}

void Flash::syncFile() {
    if (mapping_ != nullptr) {
        ::msync(mapping_, kSize, MS_SYNC);
    }
}

void Flash::loadStatusBits(const std::string& path) {
    statusPath_ = path;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return;
    }
    std::uint8_t bits = 0;
    if (::read(fd, &bits, 1) == 1) {
        statusBits_ = bits & kWritableStatusBits;
    }
    ::close(fd);
}

// The array goes back to memory with the file's last contents.
void Flash::releaseFile() {
    statusPath_.clear();
    if (mapping_ == nullptr) {
        return;
    }
    std::memcpy(memory_.data(), mapping_, kSize);
    syncFile();
    ::munmap(mapping_, kSize);
    mapping_ = nullptr;
    filePath_.clear();
    array_ = memory_.data();
}

} // namespace ftsim
