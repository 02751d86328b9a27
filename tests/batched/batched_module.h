// The batched protocol on an engine set up on the simulated module, as a front end would use it.
#pragma once

#include "batched_protocol.h"
#include "simulated_module.h"

#include <algorithm>
#include <cstdint>
#include <vector>

class BatchedModule : public SimulatedModule {
  protected:
    BatchedProtocol protocol{engine};

    void SetUp() override {
        SimulatedModule::SetUp();
        openEntry(0);
        // Shorter limits, so that a fault shows within a second, yet long enough for a loaded
        // machine's scheduling delays.
        engine.readDataTimeLimit = std::chrono::milliseconds(500);
        engine.pageProgramTimeLimit = std::chrono::milliseconds(500);
        engine.sectorEraseTimeLimit = std::chrono::milliseconds(5000);
    }

    // Addresses of the commands with this opcode that the flash acted on, or ignored.
    static std::vector<std::uint32_t> addressesOf(std::uint8_t opcode, bool acted = true) {
        std::vector<std::uint32_t> addresses;
        for (const ftsim_flash_command& command : flashCommands(opcode)) {
            if ((command.acted != 0) == acted)
                addresses.push_back(command.address);
        }
        return addresses;
    }

    static bool flashHolds(const std::vector<std::uint8_t>& image) {
        return flashContents(0, image.size()) == image;
    }

    static bool chipSelectReleased(const morvatConfig& engine) {
        return (engine.lowPinValue & 0x08) != 0;
    }
};
