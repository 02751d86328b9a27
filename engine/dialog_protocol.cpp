/*
 * Carries out flash operations as sequences of engine calls, handing the engine's status back with
 * 0 for success. A program run places the image, erases, programs and verifies, and ends at the
 * first status that is not 0. The engine's image buffer and length are shared state: programImage
 * and verifyImage take no arguments, so placeImage has to come before them. Plain reads and
 * comparisons both go through readBack, which reports progress but opens no phase, leaving its
 * callers to frame it with their own start and end.
 */
#include "dialog_protocol.h"

#include "image_compare.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr std::uint32_t READ_STRETCH = 256 * 1024;

} // namespace

int DialogProtocol::readIdentification(std::uint8_t (&id)[flash::JEDEC_ID_LENGTH]) {
    // A read that brings nothing leaves the bytes of a flash that does not answer.
    std::fill(std::begin(id), std::end(id), std::uint8_t{0});
    return engine.flashReadId(id, flash::JEDEC_ID_LENGTH);
}

int DialogProtocol::readStatusRegister(std::uint8_t& status) {
    return engine.flashReadStatus(&status);
}

int DialogProtocol::writeStatusRegister(std::uint8_t value) {
    // A serial flash ignores a status write that no write enable precedes, so the order is fixed
    // and a failed step skips the rest.
    int status = engine.flashWriteEnable();
    if (status == 0)
        status = engine.flashWriteStatus(value);
    // The flash finishes the write on its own after chip select is released; 0 is returned only
    // once its busy bit clears within the limit.
    if (status == 0)
        status = engine.flashBusyPoll(engine.statusWriteTimeLimit, false);
    return status;
}

int DialogProtocol::readRegister(std::uint8_t opcode, std::uint8_t* out, std::uint32_t length) {
    // Any other opcode or length is refused before anything is sent, with out left as it was.
    if (opcode == flash::READ_STATUS && length == 1)
        return readStatusRegister(*out);
    return FT_NOT_SUPPORTED;
}

int DialogProtocol::writeRegister(std::uint8_t opcode, const std::uint8_t* bytes,
                                  std::uint32_t length) {
    if (opcode == flash::WRITE_STATUS && length == 1)
        return writeStatusRegister(bytes[0]);
    return FT_NOT_SUPPORTED;
}

int DialogProtocol::readSfdp(std::uint32_t, std::uint8_t*, std::uint32_t) {
    return FT_NOT_SUPPORTED;
}

int DialogProtocol::resetFlash() {
    return engine.flashResetMemory();
}

int DialogProtocol::read(std::uint32_t address, std::uint8_t* out, std::uint32_t length) {
    engine.phaseStarted("read", length);
    const int status = readBack(address, out, length);
    // Also reached when readBack refuses the range, fails or is stopped, so a started phase gets
    // its end.
    engine.phaseEnded(status);
    return status;
}

int DialogProtocol::readBack(std::uint32_t address, std::uint8_t* out, std::uint32_t length) {
    // Added in 64 bits: address 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and pass the
    // check.
    if (std::uint64_t{address} + length > morvatConfig::FLASH_SIZE)
        return FT_INVALID_PARAMETER;
    // One read command per stretch, so that progress shows and a stop waits for one stretch only.
    std::uint32_t done = 0;
    // The body runs at least once, so a length of 0 still sends one read command and reports
    // progress 0.
    do {
        // A read of 600 KiB goes as stretches of 256, 256 and 88 KiB.
        const std::uint32_t stretch = std::min(length - done, READ_STRETCH);
        const int status = engine.readFromFlash(out + done, address + done, stretch);
        if (status != 0)
            return status;
        done += stretch;
        engine.phaseProgress(done);
        // Asked only while bytes remain, so a stop that arrives during the last stretch does not
        // turn a complete read into STOPPED.
        if (done < length && engine.stopRequested())
            return morvatConfig::STOPPED;
    } while (done < length);
    return 0;
}

int DialogProtocol::erase(std::uint32_t address, std::uint32_t length) {
    engine.pulseChipSelect();
    return engine.eraseSectors(address, length);
}

int DialogProtocol::eraseChip() {
    engine.pulseChipSelect();
    engine.phaseStarted("erase", morvatConfig::FLASH_SIZE);
    const int status = engine.flashChipErase();
    // While flashChipErase waits it can only report progress 0, as the flash gives no partial
    // figure; the full size follows on success.
    if (status == 0)
        engine.phaseProgress(morvatConfig::FLASH_SIZE);
    engine.phaseEnded(status);
    return status;
}

int DialogProtocol::placeImage(const std::uint8_t* image, std::uint32_t length) {
    if (length > morvatConfig::FLASH_SIZE)
        return morvatConfig::IMAGE_TOO_LARGE;
    if (engine.imageBuffer == nullptr)
        return FT_INSUFFICIENT_RESOURCES;
    // memcpy must not be given overlapping blocks, so an image already in the engine's buffer is
    // left in place.
    if (image != engine.imageBuffer)
        std::memcpy(engine.imageBuffer, image, length);
    // Set after the checks, so a refused image leaves the engine's earlier length standing.
    engine.imageLength = length;
    return 0;
}

bool DialogProtocol::takes(const flash::Placement& image) {
    // The size is tested before front, which needs a non-empty list. A 1 MiB image passes as one
    // extent from 0, but not as two extents of 512 KiB, though they cover the same bytes.
    return image.address == 0 && image.extents.size() == 1 && image.extents.front().address == 0 &&
           image.extents.front().length == image.length;
}

int DialogProtocol::program(const flash::Placement& placement, const flash::ProgramOptions&,
                            flash::RunReport& report) {
    if (!takes(placement)) {
        engine.printLog("The dialog's protocol writes an image from address 0 only.");
        return FT_NOT_SUPPORTED;
    }
    const std::uint8_t* image = placement.bytes;
    const std::uint32_t length = placement.length;
    int status = placeImage(image, length);
    if (status != 0)
        return status;
    engine.pulseChipSelect();
    status = engine.eraseFlash(length);
    if (status != 0)
        return status;
    // Filled in only after the erase succeeded; a failed phase leaves its counts in the report as
    // they came.
    report.sectorsErased =
        static_cast<std::uint32_t>(flash::unitsCovering(length, flash::SECTOR_SIZE));
    engine.pulseChipSelect();
    status = engine.programImage();
    if (status != 0)
        return status;
    report.pagesProgrammed =
        static_cast<std::uint32_t>(flash::unitsCovering(length, flash::PAGE_SIZE));
    // The dialog's programming says nothing of the pages as it goes: every sector or none.
    report.sectorsProgrammed = report.sectorsErased;
    engine.pulseChipSelect();
    status = engine.verifyImage();
    // A second read through verify adds its own bytes: a 1 MiB image that differs, read again
    // whole, counts 2 MiB.
    report.bytesRead += length;
    if (status == 0)
        report.bytesVerified = length;
    // The dialog's verification says only that the flash differs; a second read says where.
    if (status == morvatConfig::IMAGE_DIFFERS)
        status = verify(flash::Placement::whole(engine.imageBuffer, length), report);
    return status;
}

int DialogProtocol::verify(const flash::Placement& image, flash::RunReport& report) {
    engine.pulseChipSelect();
    std::uint64_t total = 0;
    for (const flash::Extent& extent : image.extents)
        total += extent.length;
    engine.phaseStarted("verify", total);
    const int status = compare(image, report);
    engine.phaseEnded(status);
    return status;
}

int DialogProtocol::compare(const flash::Placement& image, flash::RunReport& report) {
    report.bytesVerified = 0;
    // A difference does not end the loop, so the report covers the later extents too; only a
    // failed allocation or read does.
    for (const flash::Extent& extent : image.extents) {
        std::unique_ptr<std::uint8_t[]> found(new (std::nothrow) std::uint8_t[extent.length]);
        if (!found)
            return FT_INSUFFICIENT_RESOURCES;
        const int status = readBack(extent.address, found.get(), extent.length);
        if (status != 0)
            return status;
        report.bytesRead += extent.length;
        // Both indexed from the extent's start, so the comparison's addresses are offsets in it.
        flash::Comparison comparison = flash::compareImage(
            image.bytes + (extent.address - image.address), found.get(), 0, extent.length);
        // An extent at 0x20000 that first differs at offset 0x10 is recorded at flash address
        // 0x20010. Only an extent that matches throughout adds to the verified bytes.
        if (comparison.differs())
            comparison.firstDifference += extent.address;
        else
            report.bytesVerified += extent.length;
        flash::recordDifferences(comparison, report);
    }
    // The verdict covers all extents through this one flag, which is not cleared here: the report
    // has to come in with it false.
    if (!report.differs)
        return 0;
    report.bytesVerified = 0; // the image as a whole is not on the flash
    return flash::status::IMAGE_DIFFERS;
}
