#include "morvatConfig.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr std::uint32_t SECTOR_SIZE = 65536;
constexpr std::uint32_t PAGE_SIZE = 256;

} // namespace

// An image beyond the flash's 24-bit addresses would wrap onto its own start, so each phase refuses
// it before touching the flash. They do so without a line of their own: the dialog asks
// imageFitsFlash() before a run and reports the one refusal, which the three phases would
// otherwise repeat.

int morvatConfig::eraseFlash(std::uint32_t length) {
    if (length > FLASH_SIZE)
        return IMAGE_TOO_LARGE;
    printLog("Erasing flash sectors...");
    setProgressRange(static_cast<int>(length));
    for (std::uint32_t address = 0; address < length; address += SECTOR_SIZE) {
        int status = flashWriteEnable();
        if (status == 0)
            status = flashSectorErase(address);
        if (status == 0)
            status = flashBusyPoll(sectorEraseTimeLimit, true);
        if (status != 0)
            return status;
        setProgress(static_cast<int>(address));
    }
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
    setProgressRange(static_cast<int>(imageLength));
    std::uint32_t programmed = 0;
    while (programmed < imageLength) {
        const std::uint32_t block = std::min(imageLength - programmed, PAGE_SIZE);
        int status = pageProgram(imageBuffer + programmed, programmed, block);
        if (status != 0) {
            printLog("pageProgram failed...");
            return status;
        }
        programmed += block;
        setProgress(static_cast<int>(programmed));
        processEvents();
    }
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
    std::unique_ptr<std::uint8_t[]> readBack(new (std::nothrow) std::uint8_t[imageLength]);
    if (!readBack) {
        printLog("Unable to allocate memory for read buffer...");
        return FT_INSUFFICIENT_RESOURCES;
    }
    int status = readFromFlash(readBack.get(), 0, imageLength);
    if (status != 0) {
        printLog("Unable to read from flash device...");
        return status;
    }
    if (std::memcmp(readBack.get(), imageBuffer, imageLength) != 0) {
        printLog("Programming failed...");
        return IMAGE_DIFFERS;
    }
    printLog("Programming completed...");
    return 0;
}
