/*
 * Gathers the reports of several concurrent runs into one output, either a block of rows redrawn
 * in place or plain lines prefixed with a serial. A run's thread calls its ModuleObserver, which
 * adds the module's index and forwards to the display; the method there takes the lock, updates
 * the ModuleLine and prints or redraws. printLine, redrawIfDue, redraw, blockRows and lineText
 * expect the lock to be held already, since the mutex is not recursive. Modules are only appended,
 * so an index stays valid for the display's life.
 */
#include "module_display.h"

#include <cinttypes>

namespace {

// Measured on the steady clock, so that a change of the system time cannot make a phase's time
// jump or go negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// Keeps the module's index rather than a pointer to its ModuleLine, because lines may move in
// memory when a module is added. Being nested, it may call the display's private methods.
class ModuleDisplay::ModuleObserver : public RunObserver {
  public:
    ModuleObserver(ModuleDisplay& display, std::size_t module) : display(display), module(module) {}

    void phaseStarted(const std::string& phase, std::uint64_t totalBytes) override {
        display.phaseStarted(module, phase, totalBytes);
    }
    void phaseProgress(std::uint64_t doneBytes) override {
        display.phaseProgress(module, doneBytes);
    }
    void phaseEnded(int status) override { display.phaseEnded(module, status); }
    void engineMessage(const std::string& line) override { display.engineMessage(module, line); }
    void notice(const std::string& line) override { display.notice(module, line); }
    void flashChosen(char channel, const std::string& flash) override {
        display.flashChosen(module, channel, flash);
    }

  private:
    ModuleDisplay& display;
    std::size_t module;
};

// The serials get the indices 0, 1, 2 and so on in their order, which callers rely on when they
// ask for observer(i). A serial given twice gets two lines.
ModuleDisplay::ModuleDisplay(std::FILE* out, ProgressDisplay::Mode mode, bool verbose,
                             const std::vector<std::string>& serials)
    : out(out), mode(mode), verbose(verbose) {
    for (const std::string& serial : serials)
        addModule(serial);
}

// The line and its observer are added under one lock, so both vectors share an index. This may
// happen while other runs report: the observers are held by pointer, so references already handed
// out stay valid when the vectors grow. Nothing is drawn here; the row appears with the next
// drawing.
std::size_t ModuleDisplay::addModule(const std::string& serial) {
    const std::lock_guard<std::mutex> hold(lock);
    ModuleLine line;
    line.serial = serial;
    lines.push_back(line);
    observers.push_back(std::make_unique<ModuleObserver>(*this, lines.size() - 1));
    return lines.size() - 1;
}

void ModuleDisplay::setNote(std::size_t module, const std::string& note) {
    const std::lock_guard<std::mutex> hold(lock);
    lines[module].note = note;
    // A reason left by an earlier failed run would otherwise stay beneath the new note.
    lines[module].reason.clear();
    if (mode == ProgressDisplay::Mode::PlainLines)
        std::fprintf(out, "%s: %s\n", lines[module].serial.c_str(), note.c_str());
    redrawIfDue();
}

void ModuleDisplay::setEnded(std::size_t module, const std::string& verdict,
                             const std::string& runId, const std::string& outcome, bool failed) {
    const std::lock_guard<std::mutex> hold(lock);
    ModuleLine& line = lines[module];
    if (mode == ProgressDisplay::Mode::PlainLines)
        std::fprintf(out, "%s: %s: %s (run %s)\n", line.serial.c_str(), verdict.c_str(),
                     outcome.c_str(), runId.c_str());
    // The id's first group tells the runs of a screen apart; the records hold it whole.
    const std::string shortId = runId.substr(0, runId.find('-'));
    // With the id "a1b2-c3" a success reads "done  run a1b2" followed by its outcome. A failure's
    // outcome goes to reason instead, where blockRows gives it a row if there is room. An id
    // without a hyphen is shown whole.
    line.note = verdict + "  run " + shortId + (failed ? "" : "  " + outcome);
    line.reason = failed ? outcome : std::string();
    redrawIfDue();
}

void ModuleDisplay::message(const std::string& text) {
    const std::lock_guard<std::mutex> hold(lock);
    printLine(text);
}

void ModuleDisplay::setHeading(const std::string& text) {
    const std::lock_guard<std::mutex> hold(lock);
    heading = text;
    redrawIfDue();
}

// Defined here because deleting a ModuleObserver needs its full definition, which the header only
// declares.
ModuleDisplay::~ModuleDisplay() = default;

// The lock covers the look into the vector, which addModule may be growing on another thread. The
// reference may be used after it is released, as the observer itself never moves.
RunObserver& ModuleDisplay::observer(std::size_t module) {
    const std::lock_guard<std::mutex> hold(lock);
    return *observers[module];
}

void ModuleDisplay::phaseStarted(std::size_t module, const std::string& phase,
                                 std::uint64_t totalBytes) {
    const std::lock_guard<std::mutex> hold(lock);
    ModuleLine& line = lines[module];
    line.phase = phase;
    line.outcome.clear();
    // The note has to go, since lineText prefers it to the phase and would hide the progress.
    line.note.clear();
    line.reason.clear();
    line.total = totalBytes;
    line.done = 0;
    line.started = Clock::now();
    // Counted from the phase's start, so the first plain progress line comes a full interval after
    // the "started" line.
    line.lastPlainLine = line.started;
    line.ended = false;
    if (mode == ProgressDisplay::Mode::PlainLines)
        std::fprintf(out, "%s: %s: started, %" PRIu64 " bytes\n", line.serial.c_str(),
                     phase.c_str(), totalBytes);
    redrawIfDue();
}

void ModuleDisplay::phaseProgress(std::size_t module, std::uint64_t doneBytes) {
    const std::lock_guard<std::mutex> hold(lock);
    ModuleLine& line = lines[module];
    // doneBytes is the phase's count so far, not an increment, so it replaces the last value.
    line.done = doneBytes;
    const Clock::time_point now = Clock::now();
    if (mode == ProgressDisplay::Mode::PlainLines &&
        now - line.lastPlainLine >= plainLineInterval()) {
        line.lastPlainLine = now;
        std::fprintf(
            out, "%s: %s\n", line.serial.c_str(),
            plainProgressText(line.phase, line.done, line.total, secondsSince(line.started))
                .c_str());
    }
    redrawIfDue();
}

void ModuleDisplay::phaseEnded(std::size_t module, int status) {
    const std::lock_guard<std::mutex> hold(lock);
    ModuleLine& line = lines[module];
    line.ended = true;
    // The time is frozen here; lineText would otherwise go on counting while the module stands
    // idle.
    line.seconds = secondsSince(line.started);
    if (status != 0)
        line.outcome = phaseOutcomeText(status);
    if (mode == ProgressDisplay::Mode::PlainLines)
        std::fprintf(out, "%s: %s: %s, %" PRIu64 " of %" PRIu64 " bytes in %.2f s\n",
                     line.serial.c_str(), line.phase.c_str(), phaseOutcomeText(status), line.done,
                     line.total, line.seconds);
    redrawIfDue();
}

void ModuleDisplay::engineMessage(std::size_t module, const std::string& line) {
    // verbose is set only in the constructor, so it can be read before the lock is taken.
    if (!verbose)
        return;
    const std::lock_guard<std::mutex> hold(lock);
    printLine(lines[module].serial + ":   " + line);
}

void ModuleDisplay::notice(std::size_t module, const std::string& line) {
    const std::lock_guard<std::mutex> hold(lock);
    printLine(lines[module].serial + ": " + line);
}

void ModuleDisplay::flashChosen(std::size_t module, char channel, const std::string& flash) {
    const std::lock_guard<std::mutex> hold(lock);
    printLine(lines[module].serial + ": flash on channel " + std::string(1, channel) + ", " +
              flash);
}

// Needs the lock. With 3 rows drawn the cursor goes up 3 rows to the first column, and everything
// from there down is cleared before the text is printed.
void ModuleDisplay::printLine(const std::string& text) {
    if (mode == ProgressDisplay::Mode::Silent)
        return;
    // The block is taken away, the line put where it began, and the block drawn again below.
    if (mode == ProgressDisplay::Mode::Redrawn && drawnRows > 0)
        std::fprintf(out, "\033[%zuA\r\033[J", drawnRows);
    // The block is gone and the cursor will stand below the new line, so redraw must not go up;
    // with the old count it would overwrite the text just printed.
    drawnRows = 0;
    std::fprintf(out, "%s\n",
                 mode == ProgressDisplay::Mode::Redrawn ? printableText(text).c_str()
                                                        : text.c_str());
    // drawn stays set once a block has been shown, unlike drawnRows, so a message that comes
    // before the first drawing does not bring the block up early.
    if (mode == ProgressDisplay::Mode::Redrawn && drawn)
        redraw();
    std::fflush(out);
}

// Draws whatever the interval says, since redrawIfDue may have held back the last changes and no
// later report would show them.
void ModuleDisplay::finish() {
    const std::lock_guard<std::mutex> hold(lock);
    if (mode == ProgressDisplay::Mode::Redrawn)
        redraw();
}

// A change that comes too soon is not lost: it is kept in lines and shows at the next drawing.
// There is no timer, so a drawing happens only when some call leads to one.
void ModuleDisplay::redrawIfDue() {
    if (mode == ProgressDisplay::Mode::Redrawn &&
        Clock::now() - lastDrawn >= ProgressDisplay::REDRAW_INTERVAL)
        redraw();
}

// A note wins over the phase, and a module with neither is still setting up. A phase that ended
// badly keeps its progress and gets its outcome appended.
std::string ModuleDisplay::lineText(const ModuleLine& line) const {
    std::string text = line.serial + "  ";
    if (!line.note.empty())
        return text + line.note;
    if (line.phase.empty())
        return text + "setting up";
    text += progressText(line.phase, line.done, line.total,
                         line.ended ? line.seconds : secondsSince(line.started));
    return line.outcome.empty() ? text : text + "  " + line.outcome;
}

// Row by row: the heading, each module's line, as many failures' reasons beneath their lines as
// the screen has room for, and, on a screen too low for every module, a last row that counts
// the modules left out. One row is kept free, so that the block never scrolls the screen.
std::vector<std::string> ModuleDisplay::blockRows(const ScreenSize& screen) const {
    // The tests here and below keep the unsigned subtractions from wrapping on a very low screen.
    const std::size_t room = screen.rows > 1 ? screen.rows - 1 : 1;
    std::vector<std::string> rows;
    if (!heading.empty())
        rows.push_back(heading);
    const std::size_t moduleRoom = room > rows.size() ? room - rows.size() : 0;
    // When not all modules fit, one row is given up for the count. On 10 rows with a heading and
    // 12 modules, room is 9 and moduleRoom 8, so 7 modules are shown and the last row counts 5
    // more.
    const std::size_t shown =
        lines.size() <= moduleRoom ? lines.size() : (moduleRoom > 0 ? moduleRoom - 1 : 0);
    // Reasons only get rows that no module needs. On 8 rows with a heading and 4 modules,
    // moduleRoom is 6, which leaves 2 rows for the first two failures in list order.
    std::size_t reasonRoom = moduleRoom > lines.size() ? moduleRoom - lines.size() : 0;
    for (std::size_t i = 0; i < shown; ++i) {
        rows.push_back(lineText(lines[i]));
        if (!lines[i].reason.empty() && reasonRoom > 0) {
            rows.push_back("    " + lines[i].reason);
            --reasonRoom;
        }
    }
    if (shown < lines.size())
        rows.push_back("and " + std::to_string(lines.size() - shown) +
                       " more modules, in the summary at the end");
    for (std::string& row : rows)
        row = screenLine(row, screen.columns);
    return rows;
}

// The block, drawn over its last drawing: each of its rows one screen row, so that going back
// up by the rows drawn reaches its top.
void ModuleDisplay::redraw() {
    lastDrawn = Clock::now();
    if (drawnRows > 0)
        std::fprintf(out, "\033[%zuA", drawnRows);
    // The size is asked for at each drawing, so a window resized during the runs is taken into
    // account from the next one.
    const std::vector<std::string> rows = blockRows(screenSize(out));
    for (const std::string& row : rows)
        std::fprintf(out, "\r\033[K%s\n", row.c_str());
    // A block that shrank leaves nothing of its last drawing below it.
    std::fprintf(out, "\033[J");
    // Each row ended in a newline, so the cursor now rests just below the block and this count is
    // the way back to its top.
    drawnRows = rows.size();
    drawn = true;
    std::fflush(out);
}
