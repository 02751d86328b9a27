/*
 * Turns the engine's callbacks into two things at once: a record kept in log and phases, and calls
 * on the observer. Text becomes UTF-8 on the way. Progress and end reports go to the newest phase.
 */
#include "terminal_engine.h"

void TerminalEngine::printLog(const wxString& message) {
    const std::string line = message.utf8_string();
    log.push_back(line);
    observer.engineMessage(line);
}

void TerminalEngine::phaseStarted(const wxString& phase, std::uint64_t totalBytes) {
    PhaseRecord record;
    record.name = phase.utf8_string();
    record.totalBytes = totalBytes;
    record.started = std::chrono::steady_clock::now();
    phases.push_back(record);
    observer.phaseStarted(record.name, totalBytes);
}

void TerminalEngine::phaseProgress(std::uint64_t doneBytes) {
    // A report with no open phase reaches neither record nor observer; empty is tested first
    // because back() needs an element.
    if (phases.empty() || phases.back().ended)
        return;
    phases.back().doneBytes = doneBytes;
    observer.phaseProgress(doneBytes);
}

void TerminalEngine::phaseEnded(int status) {
    if (phases.empty() || phases.back().ended)
        return;
    PhaseRecord& record = phases.back();
    record.ended = true;
    record.status = status;
    record.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - record.started).count();
    observer.phaseEnded(status);
}

bool TerminalEngine::stopRequested() {
    return stop.load();
}
