// An engine whose UI callbacks write down what they were given, in order.
#pragma once

#include "morvatConfig.h"

#include <functional>
#include <string>
#include <vector>

class RecordingEngine : public morvatConfig {
  public:
    std::vector<std::string> log;        // printLog messages
    std::vector<std::string> items;      // addDevice texts
    std::vector<std::string> progress;   // "range N", "progress N" and "events", as they came
    std::function<void(int)> onProgress; // lets a test act at a given point of a phase
    std::vector<std::string> phases;     // "erase 65536", "progress 65536", "ended 0"
    std::function<bool()> stopWhen;      // asked at each safe point; never stops when empty

    void printLog(const wxString& message) override { log.push_back(message.ToStdString()); }
    void addDevice(const wxString& text) override { items.push_back(text.ToStdString()); }
    void setProgress(int value) override {
        progress.push_back("progress " + std::to_string(value));
        if (onProgress)
            onProgress(value);
    }
    void setProgressRange(int range) override {
        progress.push_back("range " + std::to_string(range));
    }
    void processEvents() override { progress.push_back("events"); }
    void phaseStarted(const wxString& phase, std::uint64_t totalBytes) override {
        phases.push_back(phase.ToStdString() + " " + std::to_string(totalBytes));
    }
    void phaseProgress(std::uint64_t doneBytes) override {
        phases.push_back("progress " + std::to_string(doneBytes));
    }
    void phaseEnded(int status) override { phases.push_back("ended " + std::to_string(status)); }
    bool stopRequested() override { return stopWhen && stopWhen(); }

    // The state InitSPI leaves, without the calls that make it.
    void assumeSetUp() {
        lowPinValue = 0xF2;
        lowPinDirection = 0x8B;
    }
};
