// A flash::Link that answers from a script instead of a module: each receive takes the next
// scripted answer, which may be short or fail, and once the script has run out the link answers
// with `lasting`, or not at all. It shows how the batched protocol meets a fault at once, without
// the simulated module's timing around it.
#pragma once

#include "flash_vocabulary.h"
#include "link.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <optional>
#include <string>
#include <vector>

class FakeLink : public flash::Link {
  public:
    struct Answer {
        std::vector<std::uint8_t> bytes;
        int status = 0;
    };

    std::deque<Answer> answers;     // what the next receives get, in order
    std::optional<Answer> lasting;  // then this, every time; without it no answer comes
    std::uint32_t takes = UINT_MAX; // how many bytes of each write the link takes
    std::vector<std::vector<std::uint8_t>> sent;
    int receives = 0;
    std::vector<std::string> lines;
    std::vector<std::string> phases;
    std::uint8_t pins = 0xFA; // after set-up and a chip-select pulse: chip select released

    int send(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t& taken) override {
        taken = std::min(length, takes);
        sent.emplace_back(bytes, bytes + taken);
        return 0;
    }
    int receive(std::uint8_t* out, std::uint32_t length, std::uint32_t& got) override {
        ++receives;
        got = 0;
        if (answers.empty() && !lasting)
            return flash::status::TIMED_OUT;
        const Answer answer = answers.empty() ? *lasting : answers.front();
        if (!answers.empty())
            answers.pop_front();
        got = std::min(length, static_cast<std::uint32_t>(answer.bytes.size()));
        std::copy(answer.bytes.begin(), answer.bytes.begin() + got, out);
        return answer.status;
    }
    void discardQueued() override {}

    std::uint8_t lowPinValue() const override { return pins; }
    std::uint8_t lowPinDirection() const override { return 0x8B; }
    void setLowPinValue(std::uint8_t value) override { pins = value; }

    flash::TimeLimits timeLimits() const override {
        using std::chrono::milliseconds;
        return {milliseconds(250), milliseconds(20), milliseconds(40), milliseconds(80),
                milliseconds(40)};
    }

    void phaseStarted(const char* phase, std::uint64_t totalBytes) override {
        phases.push_back(std::string(phase) + " " + std::to_string(totalBytes));
    }
    void phaseProgress(std::uint64_t doneBytes) override {
        phases.push_back("progress " + std::to_string(doneBytes));
    }
    void phaseEnded(int status) override { phases.push_back("ended " + std::to_string(status)); }
    bool stopRequested() override { return false; }
    void log(const std::string& line) override { lines.push_back(line); }

    bool chipSelectReleased() const { return (pins & flash::CHIP_SELECT) != 0; }
};
