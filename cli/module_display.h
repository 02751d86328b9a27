// Progress of runs on several modules at once, on standard error: on a terminal one screen row
// per module (serial, phase, percent, rate), a failure's reason on a row of its own beneath it,
// the block cut to the terminal's width and height and redrawn in place at most ten times a
// second; elsewhere plain lines, each prefixed with the module's serial. Each module's run
// reports through an observer of its own, from its own thread.
#pragma once

#include "progress_display.h"
#include "run_observer.h"
#include "screen_text.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ModuleDisplay {
  public:
    ModuleDisplay(std::FILE* out, ProgressDisplay::Mode mode, bool verbose,
                  const std::vector<std::string>& serials);
    ~ModuleDisplay();
    ModuleDisplay(const ModuleDisplay&) = delete;
    ModuleDisplay& operator=(const ModuleDisplay&) = delete;

    RunObserver& observer(std::size_t module);
    // A module that came along after the start (a station's): its index.
    std::size_t addModule(const std::string& serial);
    // What the module's line says between runs ("plugged in", "unplugged after: ..."), instead
    // of its last phase; a line of its own when not on a terminal. The next phase replaces it.
    void setNote(std::size_t module, const std::string& note);
    // How the module's run ended: "done" or "failed (4)", the run's id and its one-line outcome
    // (a failure's on a row of its own on a terminal), in place of its last phase.
    void setEnded(std::size_t module, const std::string& verdict, const std::string& runId,
                  const std::string& outcome, bool failed);
    // The block's first line on a terminal (counts so far); not shown elsewhere.
    void setHeading(const std::string& heading);
    // A line of its own, above the block on a terminal.
    void message(const std::string& text);
    // The block's last state, drawn once more after every run ended.
    void finish();

  private:
    using Clock = std::chrono::steady_clock;
    class ModuleObserver;

    struct ModuleLine {
        std::string serial;
        std::string phase;
        std::string outcome; // the last phase's, once it ended other than well
        std::string note;
        std::string reason; // a failed run's, beneath the line
        std::uint64_t total = 0;
        std::uint64_t done = 0;
        Clock::time_point started;
        Clock::time_point lastPlainLine;
        bool ended = false;
        double seconds = 0; // the phase's time, once it ended
    };

    void phaseStarted(std::size_t module, const std::string& phase, std::uint64_t totalBytes);
    void phaseProgress(std::size_t module, std::uint64_t doneBytes);
    void phaseEnded(std::size_t module, int status);
    void engineMessage(std::size_t module, const std::string& line);
    void notice(std::size_t module, const std::string& line);
    void flashChosen(std::size_t module, char channel, const std::string& flash);
    // A line of its own: above the block on a terminal.
    void printLine(const std::string& text);
    void redrawIfDue();
    void redraw();
    std::string lineText(const ModuleLine& line) const;
    // The block's rows as they fit a screen of this size.
    std::vector<std::string> blockRows(const ScreenSize& screen) const;

    std::FILE* out;
    ProgressDisplay::Mode mode;
    bool verbose;
    std::mutex lock; // everything below, and the output
    std::vector<ModuleLine> lines;
    std::vector<std::unique_ptr<ModuleObserver>> observers;
    std::string heading;
    std::size_t drawnRows = 0; // screen rows of the block as last drawn, to go back over
    bool drawn = false;
    Clock::time_point lastDrawn;
};
