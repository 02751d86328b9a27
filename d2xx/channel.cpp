#include "cd2xx.h"

int cd2xx::OpenDevice(std::uint32_t deviceNumber) {
    return static_cast<int>(FT_Open(static_cast<int>(deviceNumber), &deviceHandle));
}

void cd2xx::CloseDevice() {
    if (deviceHandle == nullptr)
        return;
    FT_Close(deviceHandle);
    deviceHandle = nullptr;
}
