/*
 * Turns a part's facts and the address mode it was found in into the opcodes, address widths and
 * busy check of a run.
 */
#include "nor_commands.h"

#include "flash_vocabulary.h"

namespace flash {

namespace {

constexpr std::uint8_t READ_FLAG_STATUS = 0x70;
constexpr std::uint8_t FLAG_READY = 0x80;

// An opcode4 of 0 means no such erase; only the smallest and largest erases come here, so the
// W25Q256JV's missing 32 KiB one does not matter.
AddressedCommand erasing(const EraseType& erase, const Part& part, std::uint32_t addressBytes) {
    if (part.fourByte == FourByteAccess::Dedicated)
        return {erase.opcode4, 4};
    return {erase.opcode, addressBytes};
}

} // namespace

NorCommands norCommands(const Part& part, bool foundInFourByteMode) {
    NorCommands commands;
    const bool dedicated = part.fourByte == FourByteAccess::Dedicated;
    // This width serves the ordinary opcodes only; dedicated ones take four bytes in either mode.
    const bool fourBytes = foundInFourByteMode || part.fourByte == FourByteAccess::EnterLeave;
    const std::uint32_t addressBytes = fourBytes ? 4 : 3;
    commands.read =
        dedicated ? AddressedCommand{part.read4, 4} : AddressedCommand{READ_DATA, addressBytes};
    commands.program = dedicated ? AddressedCommand{part.program4, 4}
                                 : AddressedCommand{PAGE_PROGRAM, addressBytes};
    commands.sectorErase = erasing(part.sector(), part, addressBytes);
    commands.subsectorErase = erasing(part.smallestErase(), part, addressBytes);
    commands.entersFourByteMode =
        part.fourByte == FourByteAccess::EnterLeave && !foundInFourByteMode;
    // Here a set bit means ready: 0x81 masks to 0x80 and ends the wait, 0x01 masks to 0 and does
    // not.
    if (part.pollsFlagStatus) {
        commands.readyRegister = READ_FLAG_STATUS;
        commands.readyMask = FLAG_READY;
        commands.readyValue = FLAG_READY;
    }
    return commands;
}

} // namespace flash
