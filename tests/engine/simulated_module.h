// An engine bound to the simulated module through LoadD2XX, as the tool binds the real library.
#pragma once

#include "byte_pattern.h"
#include "ftsim.h"
#include "recording_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class SimulatedModule : public ::testing::Test {
  protected:
    RecordingEngine engine;

    void SetUp() override {
        ftsim_reset();
        ASSERT_EQ(engine.LoadD2XX(), 0);
        engine.chipSelectPulseTime = std::chrono::milliseconds(0);
        // The simulation runs ahead of the wall clock only for a caller that never sleeps: waits
        // that sleep would take the flash's own time.
        engine.readDataPollPause = std::chrono::microseconds(0);
    }

    void TearDown() override { engine.CloseDevice(); }

    // The module powered up afresh, nothing it counted or traced kept, and entry 0 set up on it.
    void restartOnFreshModule() {
        engine.CloseDevice();
        ftsim_reset();
        engine.log.clear();
        openEntry(0);
    }

    // Scans and sets up an entry, as Program Flash does; nothing it logged is kept.
    void openEntry(int entry) {
        ASSERT_EQ(engine.scanDevices(), 0);
        ASSERT_EQ(engine.setupDevice(entry), 0);
        ASSERT_TRUE(engine.log.empty()) << engine.log.front();
        engine.items.clear();
        engine.progress.clear();
    }

    // The commands the flash received with a given opcode, in order.
    static std::vector<ftsim_flash_command> flashCommands(std::uint8_t opcode) {
        std::vector<ftsim_flash_command> found;
        for (std::size_t i = 0; i < ftsim_flash_command_count(); ++i) {
            ftsim_flash_command command{};
            if (ftsim_flash_command_at(i, &command) == 0 && command.opcode == opcode)
                found.push_back(command);
        }
        return found;
    }

    static std::vector<std::uint8_t> flashContents(std::uint32_t address, std::size_t length) {
        std::vector<std::uint8_t> bytes(length);
        ftsim_flash_peek(address, bytes.data(), length);
        return bytes;
    }

    static ftsim_stats stats() {
        ftsim_stats now{};
        ftsim_get_stats(&now);
        return now;
    }
};
