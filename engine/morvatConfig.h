// The flash configuration engine: the loaded image, the table of module channels, discovery and
// opening, SPI and the serial-flash commands, and erase, programming and verification.
// It reports only through the six UI callbacks, whose default bodies do nothing.
#pragma once

#include "cd2xx.h"

#include <wx/string.h>

#include <cstdint>

struct DeviceEntry {
    wxString description;
    std::uint32_t deviceIndex = 0;
};

class morvatConfig : public cd2xx {
  public:
    static constexpr std::uint32_t IMAGE_CAPACITY = 0x8000000; // 128 MiB
    static constexpr int DEVICE_TABLE_SIZE = 32;

    morvatConfig();
    ~morvatConfig();

    // UI callbacks, in slot order after printLog.
    void printLog(const wxString& message) override;
    virtual void clearLog();
    virtual void addDevice(const wxString& text);
    virtual void setProgress(int value);
    virtual void setProgressRange(int range);
    virtual void processEvents();

    // Image loading: 0, or the operating system's error code.
    int loadImageFile(const wxString& path);

    // Discovery and opening.
    int scanDevices();
    int setupDevice(int entry);
    int setAdbus7High();
    int setAdbus7Low();
    int pulseChipSelect();

    // SPI transfers and serial-flash commands.
    int WriteBytes(std::uint8_t* data, std::uint32_t length);
    int ReadBytes(std::uint8_t* buffer, std::uint32_t length);
    int flashWriteEnable();
    int flashReadStatus(std::uint8_t* status);
    int flashWriteStatus(std::uint8_t value);
    int flashReadId(std::uint8_t* buffer, std::uint8_t count);
    int writeToFlash(std::uint32_t address, std::uint8_t* data, std::uint32_t length);
    int flashSectorErase(std::uint32_t address);
    int flashChipErase();
    int readFromFlash(std::uint8_t* buffer, std::uint32_t address, std::uint32_t length);

    // Erase, programming and verification of the loaded image.
    int eraseFlash(std::uint32_t length);
    int pageProgram(std::uint8_t* data, std::uint32_t address, std::uint32_t length);
    int programImage();
    int verifyImage();

    std::uint32_t deviceCount = 0;
    std::uint8_t* imageBuffer = nullptr;
    std::uint32_t imageLength = 0;
    DeviceEntry deviceList[DEVICE_TABLE_SIZE];
};
