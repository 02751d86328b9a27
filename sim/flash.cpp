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
    kFastRead4 = 0x0C,
    kPageProgram4 = 0x12,
    kRead4 = 0x13,
    kReadSfdp = 0x5A,
    kBulkErase = 0x60,
    kReadFlagStatus = 0x70,
    kReadIdAlternate = 0x9E,
    kReadId = 0x9F,
    kBulkEraseAlternate = 0xC7,
    kResetEnable = 0x66,
    kResetMemory = 0x99,
};

enum : std::uint8_t { kBusyBit = 0x01, kWriteEnableBit = 0x02, kWritableStatusBits = 0xFC };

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

// The only commands the part takes while a program or erase cycle runs.
bool allowedWhileBusy(std::uint8_t opcode) {
    return opcode == kReadStatus || opcode == kReadFlagStatus;
}

bool isReset(std::uint8_t opcode) {
    return opcode == kResetEnable || opcode == kResetMemory;
}

} // namespace

Flash::Flash(const FlashPart& part)
    : part_(&part), memory_(part.size, 0xFF), pageBuffer_(part.pageSize) {
    array_ = memory_.data();
    reset();
}

void Flash::usePart(const FlashPart& part) {
    const std::string file = filePath_;
    releaseFile();
    part_ = &part;
    memory_.assign(part.size, 0xFF);
    pageBuffer_.assign(part.pageSize, 0xFF);
    array_ = memory_.data();
    if (!file.empty()) {
        keepInFile(file.c_str());
    }
}

const EraseType* Flash::eraseOf(std::uint8_t opcode) const {
    for (const EraseType& erase : part_->erases) {
        if (erase.opcode == opcode || (erase.opcode4 != 0 && erase.opcode4 == opcode)) {
            return &erase;
        }
    }
    return nullptr;
}

bool Flash::hasAddress(std::uint8_t opcode) const {
    return isRead(opcode) || isPageProgram(opcode) || eraseOf(opcode) != nullptr ||
           (opcode == kReadSfdp && !part_->sfdp.empty());
}

// What the part has: the four-byte-address opcodes only where it has them, READ SFDP only with an
// SFDP space.
bool Flash::knownOpcode(std::uint8_t opcode) const {
    switch (opcode) {
    case kRead4:
    case kFastRead4:
    case kPageProgram4:
        return part_->fourByteOpcodes;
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

int Flash::addressLength(std::uint8_t opcode) const {
    const bool dedicated = opcode == kRead4 || opcode == kFastRead4 || opcode == kPageProgram4 ||
                           (eraseOf(opcode) != nullptr && eraseOf(opcode)->opcode4 == opcode);
    return dedicated ? 4 : 3;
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
    weakBits_.emplace_back(address % size(), mask);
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
        if (isPageProgram(byte)) {
            std::fill(pageBuffer_.begin(), pageBuffer_.end(), 0xFF);
        }
        phase_ = hasAddress(byte) ? Phase::Address : Phase::Data;
        return;
    case Phase::Address:
        address_ = address_ << 8 | byte;
        if (++addressBytes_ == addressLength(opcode_)) {
            address_ = opcode_ == kReadSfdp ? address_ : address_ % size();
            streamAddress_ = address_;
            phase_ = withDummyByte(opcode_) ? Phase::Dummy : Phase::Data;
        }
        return;
    case Phase::Dummy:
        phase_ = Phase::Data;
        return;
    case Phase::Data:
        if (isPageProgram(opcode_)) {
            // Bytes beyond the page's end wrap to its start; past a page the later ones win.
            pageBuffer_[(address_ + dataBytes_) % pageBuffer_.size()] = byte;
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
    case kReadIdAlternate: {
        const auto& identification = part_->identification;
        outByte_ = dataBytes_ < identification.size() ? identification[dataBytes_] : 0x00;
        outputValid_ = dataBytes_ < kIdentificationLength;
        return;
    }
    case kReadSfdp: // past its space the part reads FFh
        outByte_ = streamAddress_ < part_->sfdp.size() ? part_->sfdp[streamAddress_] : 0xFF;
        ++streamAddress_;
        return;
    default:
        if (isRead(opcode_)) {
            outByte_ = array_[streamAddress_];
            streamAddress_ = (streamAddress_ + 1) % size();
            return;
        }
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

// Block protection: BP3..BP0 (status bits 6, 4, 3, 2) protect 2^(BP-1) 64 KiB sectors at the top
// of the array, or at the bottom when TB (bit 5) is set; a level past the array protects all.
bool Flash::isProtected(std::uint32_t address, std::uint32_t length) const {
    const unsigned level = (statusBits_ >> 2 & 0x7) | (statusBits_ >> 3 & 0x8);
    if (level == 0) {
        return false;
    }
    constexpr std::uint32_t kSector = 64 * 1024;
    const std::uint32_t all = size() / kSector;
    const std::uint32_t sectors =
        level > 15 || (1u << (level - 1)) >= all ? all : 1u << (level - 1);
    const std::uint32_t protectedSize = sectors * kSector;
    const bool bottom = statusBits_ & 0x20;
    const std::uint32_t start = bottom ? 0 : size() - protectedSize;
    return address < start + protectedSize && start < address + length;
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
                startCycle(t, part_->statusWrite);
            }
            break;
        case kBulkErase:
        case kBulkEraseAlternate:
            acted = frameBits_ == 8 && writeEnable_ && !isProtected(0, size());
            if (acted) {
                erase(0, size());
                startCycle(t, part_->chipErase);
            }
            break;
        case kReadSfdp:
            acted = addressBytes_ == 3;
            break;
        default:
            if (isRead(opcode_)) {
                acted = addressBytes_ == addressLength(opcode_);
            } else if (isPageProgram(opcode_)) {
                const std::uint32_t page = part_->pageSize;
                acted = frameBits_ > 8u * (1 + addressLength(opcode_)) && wholeBytes &&
                        writeEnable_ && !isProtected(address_ / page * page, page);
                if (acted) {
                    programPage();
                    startCycle(t, part_->pageProgram);
                }
            } else if (const EraseType* type = eraseOf(opcode_)) {
                eraseCommand(*type, t, acted);
            }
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
        }
    }
    // Reset memory acts only right after reset enable.
    resetEnabled_ = acted && opcode_ == kResetEnable;
    commands_.push_back({opcode_, hasAddress(opcode_) ? address_ : 0, dataBytes_, acted});
    ++commandsByOpcode_[opcode_];
}

// An erase of the unit around the address. S25FL-S parameter sectors: the 4 KiB erase reaches
// only them, at the bottom of the array.
bool Flash::erasable(const EraseType& erase, std::uint32_t start) const {
    const bool parameterErase = part_->parameterSectors != 0 && erase.size == 4 * 1024;
    return !parameterErase || start < part_->parameterSectors * erase.size;
}

void Flash::eraseCommand(const EraseType& type, Nanos t, bool& acted) {
    const std::uint32_t start = address_ / type.size * type.size;
    acted = frameBits_ == 8u * (1 + addressLength(opcode_)) && writeEnable_ &&
            erasable(type, start) && !isProtected(start, type.size);
    if (acted) {
        erase(start, type.size);
        startCycle(t, type.time);
    }
}

void Flash::startCycle(Nanos t, const CycleTime& time) {
    const Nanos duration = maximumTimings_ ? time.maximum : time.typical;
    cycleRunning_ = true;
    cycleEnd_ = t + duration;
    busyNanos_ += duration;
}

void Flash::programPage() {
    const std::uint32_t pageSize = part_->pageSize;
    const std::uint32_t page = address_ / pageSize * pageSize;
    for (const auto& [address, mask] : weakBits_) {
        if (address / pageSize * pageSize == page) {
            pageBuffer_[address % pageSize] |= mask;
        }
    }
    std::uint8_t* target = array_ + page;
    for (std::uint32_t column = 0; column < pageSize; ++column) {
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
    if (error == 0 && oldSize < static_cast<off_t>(size()) && ::ftruncate(fd, size()) != 0) {
        error = errno;
    }
    void* mapping = MAP_FAILED;
    if (error == 0) {
        mapping = ::mmap(nullptr, size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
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
    if (oldSize < static_cast<off_t>(size())) {
        std::memset(array_ + oldSize, 0xFF, size() - oldSize); // what the file lacks is erased
    }
    return 0;
}

void Flash::syncFile() {
    if (mapping_ != nullptr) {
        ::msync(mapping_, size(), MS_SYNC);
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
    std::memcpy(memory_.data(), mapping_, size());
    syncFile();
    ::munmap(mapping_, size());
    mapping_ = nullptr;
    filePath_.clear();
    array_ = memory_.data();
}

} // namespace ftsim
