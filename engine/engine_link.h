// The engine's object as a flash::Link, the one adapter between the flash protocols outside the
// engine and the channel it opened: bytes through its WriteData and bounded ReadData, its pin
// cache, its time limits, and its callbacks for the run's events and lines.
#pragma once

#include "link.h"
#include "morvatConfig.h"

class EngineLink : public flash::Link {
  public:
    // engine: its channel set up by setupDevice before the link carries anything.
    explicit EngineLink(morvatConfig& engine) : engine_(engine) {}

    int send(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t& sent) override;
    int receive(std::uint8_t* out, std::uint32_t length, std::uint32_t& got) override;
    void discardQueued() override;

    std::uint8_t lowPinValue() const override;
    std::uint8_t lowPinDirection() const override;
    void setLowPinValue(std::uint8_t value) override;

    flash::TimeLimits timeLimits() const override;

    void phaseStarted(const char* phase, std::uint64_t totalBytes) override;
    void phaseProgress(std::uint64_t doneBytes) override;
    void phaseEnded(int status) override;
    bool stopRequested() override;
    void log(const std::string& line) override;

  private:
    morvatConfig& engine_;
};
