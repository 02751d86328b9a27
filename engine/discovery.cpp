/*
 * Finds attached devices through the D2XX library and brings a chosen channel into use. Both
 * listings first have the library build its device list and then copy it; scanDevices records
 * recognised module channels in the engine's table, while listAttachedDevices hands every listed
 * device to the caller and leaves the table alone. Set-up starts from a table entry or directly
 * from a library position, and both ways meet in setUpPosition. A recorded position is an index
 * into the library's list, so it holds only while that list keeps its order.
 */
#include "morvatConfig.h"

#include "engine_text.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace {

// match may stand anywhere in a device's description; channel is the letter reported for it.
struct ModuleDescription {
    const char* match;
    char channel;
};
constexpr ModuleDescription MODULE_DESCRIPTIONS[] = {{"Tavik Kintex 7 FPGA Module B", 'B'},
                                                     {"Tavik Kintex 7 FPGA Module A", 'A'}};
// Limits only the recorded text, since matching uses the whole description. The match texts are 28
// characters long, so a description that begins with one keeps its channel letter.
constexpr std::size_t RECORDED_DESCRIPTION_LENGTH = 29;
constexpr std::uint8_t ADBUS7_PIN = 7;

// The library need not end a 64-byte description with a NUL: the text ends at the field's end.
std::string_view descriptionText(const FT_DEVICE_LIST_INFO_NODE& node) {
    const char* end = std::find(node.Description, node.Description + sizeof node.Description, '\0');
    // The view points into node and must not outlive the node array.
    return std::string_view(node.Description, static_cast<std::size_t>(end - node.Description));
}

// The 29-byte cut may split a character; its incomplete bytes are dropped so the rest still reads.
wxString recordedText(std::string_view description) {
    std::string_view cut = description.substr(0, RECORDED_DESCRIPTION_LENGTH);
    wxString text = wxString::FromUTF8(cut.data(), cut.size());
    // FromUTF8 gives an empty string for malformed input. A UTF-8 character has at most four
    // bytes, so a cut leaves at most three to drop: if a two-byte character starts at byte 29, one
    // byte goes and 28 are read. Text malformed elsewhere stays empty.
    for (int dropped = 0; text.empty() && !cut.empty() && dropped < 3; ++dropped) {
        cut.remove_suffix(1);
        text = wxString::FromUTF8(cut.data(), cut.size());
    }
    return text;
}

// The channel letter of a module channel's description, 0 for any other device.
char moduleChannel(std::string_view description) {
    for (const ModuleDescription& module : MODULE_DESCRIPTIONS)
        if (description.find(module.match) != std::string_view::npos)
            return module.channel;
    return 0;
}

wxString serialText(const FT_DEVICE_LIST_INFO_NODE& node) {
    const char* end =
        std::find(node.SerialNumber, node.SerialNumber + sizeof node.SerialNumber, '\0');
    return wxString::FromUTF8(node.SerialNumber, static_cast<std::size_t>(end - node.SerialNumber));
}

} // namespace

bool morvatConfig::refuseWithoutLibrary() {
    // A true result tells the caller to return before its first library call; the message is
    // already logged.
    if (entryPointsBound())
        return false;
    printLog("D2XX library not available, no device access...");
    return true;
}

int morvatConfig::countDevices(std::uint32_t& count) {
    count = 0;
    // This call also builds the list that FT_GetDeviceInfoList copies, so it has to come before
    // fetchDeviceNodes.
    const FT_STATUS status = FT_CreateDeviceInfoList(&count);
    if (status != FT_OK)
        printLog("FT_CreateDeviceInfoList failed...");
    return static_cast<int>(status);
}

// The library may report more nodes than it was given room for; listed counts only those stored.
int morvatConfig::fetchDeviceNodes(std::uint32_t count,
                                   std::unique_ptr<FT_DEVICE_LIST_INFO_NODE[]>& nodes,
                                   std::uint32_t& listed) {
    listed = 0;
    // No devices is a success: nodes stays null, and with listed at 0 the callers' loops never
    // touch it.
    if (count == 0)
        return 0;
    // The library overwrites count, so the room is remembered apart. With room for 2 nodes and 3
    // reported, listed becomes 2.
    const FT_DWORD allocated = count;
    // The trailing parentheses zero the nodes, so a field the library leaves unfilled reads as
    // empty text.
    nodes.reset(new (std::nothrow) FT_DEVICE_LIST_INFO_NODE[allocated]());
    if (!nodes) {
        printLog("Unable to allocate memory for device list...");
        return FT_INSUFFICIENT_RESOURCES;
    }
    const FT_STATUS status = FT_GetDeviceInfoList(nodes.get(), &count);
    if (status != FT_OK) {
        printLog("FT_GetDeviceInfoList failed...");
        return static_cast<int>(status);
    }
    listed = std::min(count, allocated);
    return 0;
}

int morvatConfig::scanDevices() {
    if (refuseWithoutLibrary())
        return ENTRY_POINT_MISSING;
    std::uint32_t count = 0;
    int status = countDevices(count);
    if (status != 0)
        return status;
    // Cleared only after the count succeeded: a failed count keeps the earlier table, a failed
    // fetch leaves it empty.
    deviceCount = 0;
    std::unique_ptr<FT_DEVICE_LIST_INFO_NODE[]> nodes;
    std::uint32_t listed = 0;
    status = fetchDeviceNodes(count, nodes, listed);
    if (status != 0)
        return status;
    bool tableFullReported = false;
    // position follows the library's list and deviceCount the table. With another device at 0 and
    // module channels at 1 and 2, entries 0 and 1 hold positions 1 and 2.
    for (FT_DWORD position = 0; position < listed; ++position) {
        const std::string_view description = descriptionText(nodes[position]);
        const char channel = moduleChannel(description);
        if (channel == 0)
            continue;
        // Tested after the channel match, so other devices behind a full table do not bring up the
        // message.
        if (deviceCount == DEVICE_TABLE_SIZE) {
            if (!tableFullReported)
                printLog("More than 32 module channels attached, the rest are not listed...");
            tableFullReported = true;
            continue;
        }
        DeviceEntry& entry = deviceList[deviceCount];
        entry.description = recordedText(description);
        entry.deviceIndex = position;
        entry.serialNumber = serialText(nodes[position]);
        entry.channel = channel;
        // The position is shown in hexadecimal: position 10 ends the text with " a".
        addDevice(entry.description + hexSuffix(position));
        ++deviceCount;
    }
    return 0;
}

int morvatConfig::listAttachedDevices(std::vector<AttachedDevice>& devices) {
    devices.clear();
    if (refuseWithoutLibrary())
        return ENTRY_POINT_MISSING;
    std::uint32_t count = 0;
    int status = countDevices(count);
    std::unique_ptr<FT_DEVICE_LIST_INFO_NODE[]> nodes;
    std::uint32_t listed = 0;
    if (status == 0)
        status = fetchDeviceNodes(count, nodes, listed);
    if (status != 0)
        return status;
    // Both the strings and the vector may throw when memory runs out; the caller gets a status
    // instead, and devices is complete only when that status is 0.
    try {
        for (FT_DWORD position = 0; position < listed; ++position) {
            const std::string_view description = descriptionText(nodes[position]);
            devices.push_back({wxString::FromUTF8(description.data(), description.size()),
                               serialText(nodes[position]), position, moduleChannel(description)});
        }
    } catch (const std::bad_alloc&) {
        printLog("Unable to allocate memory for device list...");
        return FT_INSUFFICIENT_RESOURCES;
    }
    return 0;
}

int morvatConfig::setupDevice(int entry) {
    // Only the last step's status is returned; a failed open or InitMPSSE shows in the log and
    // through setupDeviceCompletely.
    return setUpChannel(entry).spi;
}

int morvatConfig::setupDeviceCompletely(int entry) {
    return firstFailure(setUpChannel(entry));
}

int morvatConfig::setupDeviceAt(std::uint32_t position, std::uint32_t entry) {
    if (refuseWithoutLibrary())
        return ENTRY_POINT_MISSING;
    // entry serves only the log message here; the table is not consulted, so no scan is needed
    // first.
    return firstFailure(setUpPosition(position, entry));
}

int morvatConfig::firstFailure(const SetupResult& result) {
    // The earliest failure wins because later ones may merely follow from it: open 3 with spi 4
    // gives 3.
    return result.open != 0 ? result.open : result.mpsse != 0 ? result.mpsse : result.spi;
}

morvatConfig::SetupResult morvatConfig::setUpChannel(int entry) {
    SetupResult result;
    if (refuseWithoutLibrary()) {
        // Refusals go into spi because that is the one field setupDevice returns.
        result.spi = ENTRY_POINT_MISSING;
        return result;
    }
    // A negative entry is refused too; -1 appears in the message as ffffffff.
    if (entry < 0 || static_cast<std::uint32_t>(entry) >= deviceCount) {
        printLog("No device recorded at entry" + hexSuffix(static_cast<std::uint32_t>(entry)));
        result.spi = FT_DEVICE_NOT_FOUND;
        return result;
    }
    return setUpPosition(deviceList[entry].deviceIndex, static_cast<std::uint32_t>(entry));
}

morvatConfig::SetupResult morvatConfig::setUpPosition(std::uint32_t position, std::uint32_t entry) {
    SetupResult result;
    // All three steps run whatever the earlier ones gave, so one call can log three failures, and
    // result keeps each status apart.
    result.open = OpenDevice(position);
    if (result.open != 0)
        printLog("Unable to open handle to device at index " + hexSuffix(entry));
    result.mpsse = InitMPSSE();
    if (result.mpsse != 0)
        printLog("InitMPSSE failed ");
    result.spi = InitSPI();
    if (result.spi != 0)
        printLog("InitSPI failed ");
    return result;
}

int morvatConfig::setAdbus7High() {
    // Like chip select on pin 3, the pin is driven over the open channel, so a device has to be
    // set up first.
    return SetLowPin(ADBUS7_PIN, 1, 1);
}

int morvatConfig::setAdbus7Low() {
    return SetLowPin(ADBUS7_PIN, 0, 1);
}
