/*
 * Reads a file into a spare block and makes it the current image by swapping two pointers, so
 * imageBuffer and imageLength change only after a successful read.
 */
#include "morvatConfig.h"

#include "platform.h"

#include <cerrno>
#include <utility>

int morvatConfig::loadImageFile(const wxString& path) {
    if (imageBuffer == nullptr) {
        // The block could not be obtained at construction; there is nowhere to load into.
        printLog("Unable to allocate memory for the image...");
        return ENOMEM;
    }
    platform::InputFile file;
    int status = file.open(path.fn_str());
    if (status != 0) {
        printLog("Unable to open the selected file...");
        return status;
    }
    // The reservation is kept across loads, failed ones included, so later calls reuse it.
    if (loadingBuffer == nullptr)
        loadingBuffer = static_cast<std::uint8_t*>(platform::reserveZeroedMemory(IMAGE_CAPACITY));
    if (loadingBuffer == nullptr) {
        printLog("Unable to allocate memory for the image...");
        return ENOMEM;
    }
    std::size_t delivered = 0;
    status = file.read(loadingBuffer, IMAGE_CAPACITY, delivered);
    if (status != 0) {
        platform::discardMemory(loadingBuffer, IMAGE_CAPACITY);
        printLog("Unable to read the selected file...");
        return status;
    }
    std::swap(imageBuffer, loadingBuffer);
    // After the swap loadingBuffer points at the previous image, so this drops the old pages.
    platform::discardMemory(loadingBuffer, IMAGE_CAPACITY);
    imageLength = static_cast<std::uint32_t>(delivered);
    // An empty file still replaces the earlier image and returns 0; verifyImage then returns
    // NO_IMAGE_LOADED.
    if (imageLength == 0)
        printLog("Failed to read the selected file...");
    return 0;
}
