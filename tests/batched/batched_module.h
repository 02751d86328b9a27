// The batched protocol on an engine set up on the simulated module, as a front end would use it.
#pragma once

#include "batched_protocol.h"
#include "engine_link.h"
#include "simulated_module.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

class BatchedModule : public SimulatedModule {
  protected:
    EngineLink link{engine};
    batched::BatchedProtocol protocol{link};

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

    // The phases' starts and ends, without their progress.
    std::vector<std::string> phaseOutline() const {
        std::vector<std::string> outline;
        std::copy_if(engine.phases.begin(), engine.phases.end(), std::back_inserter(outline),
                     [](const std::string& entry) { return !isProgress(entry); });
        return outline;
    }

    // The last progress reported, 0 when none was.
    std::uint64_t lastProgress() const {
        const auto last = std::find_if(engine.phases.rbegin(), engine.phases.rend(), isProgress);
        return last == engine.phases.rend() ? 0 : progressValue(*last);
    }

    // The progress of the phase under way if it is the named one, else 0.
    std::uint64_t progressOf(const std::string& phase) const {
        const auto last =
            std::find_if_not(engine.phases.rbegin(), engine.phases.rend(), isProgress);
        if (last == engine.phases.rend() || last->rfind(phase + " ", 0) != 0)
            return 0;
        return last == engine.phases.rbegin() ? 0 : progressValue(*engine.phases.rbegin());
    }

  private:
    static bool isProgress(const std::string& entry) { return entry.rfind("progress ", 0) == 0; }
    static std::uint64_t progressValue(const std::string& entry) {
        return std::stoull(entry.substr(std::string("progress ").size()));
    }
};
