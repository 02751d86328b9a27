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

    // The state InitSPI leaves, without the calls that make it.
    void assumeSetUp() {
        lowPinValue = 0xF2;
        lowPinDirection = 0x8B;
    }
};
