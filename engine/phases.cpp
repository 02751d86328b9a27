#include "morvatConfig.h"

#include "flash_vocabulary.h"
#include "image_compare.h"

#include <algorithm>
#include <memory>
#include <new>

using flash::PAGE_SIZE;
using flash::SECTOR_SIZE;

namespace {

// The read-back and comparison of verifyImage.
int compareImageWithFlash(morvatConfig& engine) {
    std::unique_ptr<std::uint8_t[]> readBack(new (std::nothrow) std::uint8_t[engine.imageLength]);
    if (!readBack) {
        engine.printLog("Unable to allocate memory for read buffer...");
        return int{FT_INSUFFICIENT_RESOURCES};
    }
    int status = engine.readFromFlash(readBack.get(), 0, engine.imageLength);
    if (status != 0) {
        engine.printLog("Unable to read from flash device...");
        return status;
    }
    engine.phaseProgress(engine.imageLength);
    if (flash::compareImage(engine.imageBuffer, readBack.get(), 0, engine.imageLength).differs()) {
        engine.printLog("Programming failed...");
        return morvatConfig::IMAGE_DIFFERS;
    }
    engine.printLog("Programming completed...");
    return 0;
}

} // namespace

// An image beyond the flash's 24-bit addresses would wrap onto its own start, so each phase refuses
// it before touching the flash. They do so without a line of their own: the dialog asks
// imageFitsFlash() before a run and reports the one refusal, which the three phases would
// otherwise repeat.

int morvatConfig::eraseFlash(std::uint32_t length) {
    if (length > FLASH_SIZE)
        return IMAGE_TOO_LARGE;
    printLog("Erasing flash sectors...");
    return eraseSectors(0, length);
}

int morvatConfig::eraseSectors(std::uint32_t address, std::uint32_t length) {
    const std::uint64_t end = std::uint64_t{address} + length;
    if (end > FLASH_SIZE)
        return FT_INVALID_PARAMETER;
    const std::uint32_t first = address - address % SECTOR_SIZE;
    phaseStarted("erase", (end - first + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE);
    setProgressRange(static_cast<int>(length));
    for (std::uint32_t sector = first; sector < end; sector += SECTOR_SIZE) {
        int status = flashWriteEnable();
        if (status == 0)
            status = flashSectorErase(sector);
        if (status == 0)
            status = flashBusyPoll(sectorEraseTimeLimit, true);
        if (status != 0) {
            phaseEnded(status);
            return status;
        }
        setProgress(static_cast<int>(sector));
        phaseProgress(sector + SECTOR_SIZE - first);
        // The sector erase has finished here, so stopping leaves no command half done.
        if (stopRequested()) {
            phaseEnded(STOPPED);
            return STOPPED;
        }
    }
    phaseEnded(0);
    return 0;
}

int morvatConfig::pageProgram(std::uint8_t* data, std::uint32_t address, std::uint32_t length) {
    if (length > PAGE_SIZE) {
        printLog("Incorrect length requested for page program...");
        length = PAGE_SIZE;
    }
    int status = flashWriteEnable();
    if (status != 0) {
        printLog("flashWriteEnable failed...");
        return status;
    }
    status = writeToFlash(address, data, length);
    if (status != 0) {
        printLog("writeToFlash failed...");
        return status;
    }
    return flashBusyPoll(pageProgramTimeLimit, true);
}

int morvatConfig::programImage() {
    if (!imageFitsFlash())
        return IMAGE_TOO_LARGE;
    printLog("Programming flash...");
    phaseStarted("program", imageLength);
    setProgressRange(static_cast<int>(imageLength));
    std::uint32_t programmed = 0;
    while (programmed < imageLength) {
        const std::uint32_t block = std::min(imageLength - programmed, PAGE_SIZE);
        int status = pageProgram(imageBuffer + programmed, programmed, block);
        if (status != 0) {
            printLog("pageProgram failed...");
            phaseEnded(status);
            return status;
        }
        programmed += block;
        setProgress(static_cast<int>(programmed));
        processEvents();
        phaseProgress(programmed);
        // Between pages the flash is idle: a run stopped here holds every page reported.
        if (stopRequested()) {
            phaseEnded(STOPPED);
            return STOPPED;
        }
    }
    phaseEnded(0);
    return 0;
}

int morvatConfig::verifyImage() {
    if (imageLength == 0) {
        printLog("Bit file not loaded ?");
        return NO_IMAGE_LOADED;
    }
    if (!imageFitsFlash())
        return IMAGE_TOO_LARGE;
    printLog("Verifying image...");
    phaseStarted("verify", imageLength);
    const int status = compareImageWithFlash(*this);
    phaseEnded(status);
    return status;
}
