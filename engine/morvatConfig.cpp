/*
 * Ties the two image blocks to the engine's lifetime and supplies inert callbacks, so a subclass
 * overrides only those it needs.
 */
#include "morvatConfig.h"

#include "platform.h"

// A failed reservation leaves imageBuffer null, which loadImageFile turns into ENOMEM.
morvatConfig::morvatConfig()
    : imageBuffer(static_cast<std::uint8_t*>(platform::reserveZeroedMemory(IMAGE_CAPACITY))) {}

morvatConfig::~morvatConfig() {
    // Both blocks have the same size, so earlier swaps don't matter here.
    platform::releaseMemory(imageBuffer, IMAGE_CAPACITY);
    platform::releaseMemory(loadingBuffer, IMAGE_CAPACITY);
}

void morvatConfig::printLog(const wxString&) {}
void morvatConfig::clearLog() {}
void morvatConfig::addDevice(const wxString&) {}
void morvatConfig::setProgress(int) {}
void morvatConfig::setProgressRange(int) {}
void morvatConfig::processEvents() {}
void morvatConfig::phaseStarted(const wxString&, std::uint64_t) {}
void morvatConfig::phaseProgress(std::uint64_t) {}
void morvatConfig::phaseEnded(int) {}
bool morvatConfig::stopRequested() {
    return false;
}
