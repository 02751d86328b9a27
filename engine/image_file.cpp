#include "morvatConfig.h"

#include "platform.h"

#include <cerrno>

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
    std::size_t delivered = 0;
    status = file.read(imageBuffer, IMAGE_CAPACITY, delivered);
    if (status != 0) {
        printLog("Unable to read the selected file...");
        return status;
    }
    imageLength = static_cast<std::uint32_t>(delivered);
    if (imageLength == 0)
        printLog("Failed to read the selected file...");
    return 0;
}
