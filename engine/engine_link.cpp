/*
 * Forwards a flash protocol's calls to one engine object and keeps no state of its own. Statuses
 * go through untranslated, which is sound only while both sides use the same numbers; the
 * assertions below stop the build if they part.
 */
#include "engine_link.h"

// A run's status is passed up unchanged whichever side of the link it came from.
static_assert(flash::status::IO_ERROR == FT_IO_ERROR, "link statuses are D2XX statuses");
static_assert(flash::status::INSUFFICIENT_RESOURCES == FT_INSUFFICIENT_RESOURCES,
              "link statuses are D2XX statuses");
static_assert(flash::status::INVALID_PARAMETER == FT_INVALID_PARAMETER,
              "link statuses are D2XX statuses");
static_assert(flash::status::OTHER_ERROR == FT_OTHER_ERROR, "link statuses are D2XX statuses");
static_assert(flash::status::TIMED_OUT == cd2xx::TIMED_OUT, "link statuses are the binding's");

int EngineLink::send(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t& sent) {
    // Cleared first so that a call that fails early does not leave the previous transfer's count.
    sent = 0;
    // FT_Write takes the buffer as not constant; it only reads it.
    return engine_.WriteData(const_cast<std::uint8_t*>(bytes), length, &sent);
}

int EngineLink::receive(std::uint8_t* out, std::uint32_t length, std::uint32_t& got) {
    got = 0;
    return engine_.ReadData(out, length, &got);
}

void EngineLink::discardQueued() {
    engine_.ClearReadBuffer();
}

std::uint8_t EngineLink::lowPinValue() const {
    return engine_.lowPinValue;
}

std::uint8_t EngineLink::lowPinDirection() const {
    return engine_.lowPinDirection;
}

void EngineLink::setLowPinValue(std::uint8_t value) {
    // Changes the engine's own cached value and sends nothing to the pins.
    engine_.lowPinValue = value;
}

flash::TimeLimits EngineLink::timeLimits() const {
    // Matched to the fields of flash::TimeLimits by position, so the order matters.
    return {engine_.readDataTimeLimit, engine_.pageProgramTimeLimit, engine_.sectorEraseTimeLimit,
            engine_.chipEraseTimeLimit, engine_.statusWriteTimeLimit};
}

void EngineLink::phaseStarted(const char* phase, std::uint64_t totalBytes) {
    engine_.phaseStarted(phase, totalBytes);
}

void EngineLink::phaseProgress(std::uint64_t doneBytes) {
    engine_.phaseProgress(doneBytes);
}

void EngineLink::phaseEnded(int status) {
    engine_.phaseEnded(status);
}

bool EngineLink::stopRequested() {
    return engine_.stopRequested();
}

void EngineLink::log(const std::string& line) {
    // The line has to be UTF-8: FromUTF8 turns malformed bytes into an empty string.
    engine_.printLog(wxString::FromUTF8(line));
}
