/*
 * Turns a phase's start, progress and end into text on a stream, as separate lines, as one line
 * rewritten in place, or not at all. The phase calls store the name and byte counts and the
 * drawing code reads them back, so a message can break into a phase and the line be drawn again
 * from the same state. Two time stamps, one for each visible mode, hold back how often progress is
 * written. The functions that word a line take the elapsed seconds as an argument and leave the
 * display's state alone.
 */
#include "progress_display.h"

#include "flash_text.h"
#include "terminal_engine.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>

namespace {

constexpr const char* CLEAR_LINE = "\r\033[K";
constexpr std::chrono::milliseconds PLAIN_LINE_INTERVAL{5000};

int percentOf(std::uint64_t done, std::uint64_t total) {
    // A phase of no bytes counts as complete, which also avoids a division by zero. The division
    // rounds down: 999 of 1000 gives 99, so 100 waits for the last byte.
    return total == 0 ? 100 : static_cast<int>(done * 100 / total);
}

} // namespace

std::chrono::milliseconds plainLineInterval() {
    // The environment is read once, on the first call; a later change has no effect.
    static const std::chrono::milliseconds interval = [] {
        const char* setting = std::getenv("TAVIKFLASH_PROGRESS_SECONDS");
        char* end = nullptr;
        const double seconds = setting != nullptr ? std::strtod(setting, &end) : 0;
        // The whole text must be a number: "5s" leaves end at the s and falls back to the default,
        // while "0.5" gives 500 ms. NaN fails the comparisons, and the upper bound keeps the cast
        // below in range.
        const bool valid =
            setting != nullptr && end != setting && *end == '\0' && seconds > 0 && seconds < 86400;
        return valid ? std::chrono::milliseconds(static_cast<long long>(seconds * 1000))
                     : PLAIN_LINE_INTERVAL;
    }();
    return interval;
}

std::string plainProgressText(const std::string& phase, std::uint64_t done, std::uint64_t total,
                              double seconds) {
    char text[160];
    std::snprintf(text, sizeof text, "%s: %d%%, %" PRIu64 " of %" PRIu64 " bytes after %.2f s",
                  phase.c_str(), percentOf(done, total), done, total, seconds);
    return text;
}

std::string durationText(double seconds) {
    // Rounded before it is split into minutes and seconds, so that 59.6 gives "1:00" and not
    // "0:60".
    const auto whole = static_cast<unsigned long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", whole / 3600, whole / 60 % 60,
                      whole % 60);
    else
        std::snprintf(text, sizeof text, "%lu:%02lu", whole / 60, whole % 60);
    return text;
}

double ProgressDisplay::secondsSinceStart() const {
    return std::chrono::duration<double>(Clock::now() - started).count();
}

void ProgressDisplay::phaseStarted(const std::string& name, std::uint64_t totalBytes) {
    phaseOpen = true;
    phase = name;
    total = totalBytes;
    done = 0;
    started = Clock::now();
    // The interval counts from the phase's start, so a phase that ends sooner gets only its first
    // and last lines.
    lastPlainLine = started;
    if (mode == Mode::PlainLines)
        std::fprintf(out, "%s: started, %" PRIu64 " bytes\n", phase.c_str(), total);
    // A phase that starts too soon after the last drawing is not shown yet; its progress or its
    // end draws it.
    if (mode == Mode::Redrawn && Clock::now() - lastDrawn >= REDRAW_INTERVAL)
        redraw("");
}

void ProgressDisplay::phaseProgress(std::uint64_t doneBytes) {
    done = doneBytes;
    const Clock::time_point now = Clock::now();
    // The phase's end draws its last state; drawn here as well, a log would hold it twice.
    if (mode == Mode::Redrawn && now - lastDrawn >= REDRAW_INTERVAL && done < total)
        redraw("");
    if (mode == Mode::PlainLines && now - lastPlainLine >= plainLineInterval()) {
        lastPlainLine = now;
        std::fprintf(out, "%s\n",
                     plainProgressText(phase, done, total, secondsSinceStart()).c_str());
    }
}

const char* phaseOutcomeText(int status) {
    return status == 0                               ? "done"
           : status == TerminalEngine::STOPPED       ? "stopped"
           : status == TerminalEngine::IMAGE_DIFFERS ? "differs"
                                                     : "failed";
}

std::string progressText(const std::string& phase, std::uint64_t done, std::uint64_t total,
                         double seconds) {
    const int percent = percentOf(done, total);
    // Pads the name to eight columns with at least one space: "erase" gets three, a name of seven
    // or more characters gets one. The min also keeps the unsigned subtraction from wrapping.
    std::string line = phase + std::string(8 - std::min<std::size_t>(phase.size(), 7), ' ') +
                       std::to_string(percent) + "%  " + flash::sizeText(done) + " of " +
                       flash::sizeText(total);
    // A chip erase does nothing countable for minutes: its time shows that it goes on.
    if (seconds >= 1 && done == 0)
        line += "  " + durationText(seconds) + " so far";
    if (seconds > 0.2 && done > 0) {
        // The average since the phase began, above zero because done is, so the division below is
        // sound. 1000 of 3000 bytes after 5 s makes 200 bytes/s, and the 2000 left show as "0:10
        // left".
        const double rate = done / seconds;
        line += "  " + flash::sizeText(static_cast<std::uint64_t>(rate)) + "/s";
        if (done < total)
            line += "  " + durationText((total - done) / rate) + " left";
        else
            line += "  in " + durationText(seconds);
    }
    return line;
}

void ProgressDisplay::phaseEnded(int status) {
    phaseOpen = false;
    const char* outcome = phaseOutcomeText(status);
    if (mode == Mode::PlainLines)
        std::fprintf(out, "%s: %s, %" PRIu64 " of %" PRIu64 " bytes in %.2f s\n", phase.c_str(),
                     outcome, done, total, secondsSinceStart());
    // Drawn whatever the redraw interval says, and closed with a newline so that later output
    // starts below it. The temporary string behind c_str() lives until redraw has returned.
    if (mode == Mode::Redrawn)
        redraw(status == 0 ? "\n" : (std::string(" ") + outcome + "\n").c_str());
}

void ProgressDisplay::engineMessage(const std::string& line) {
    if (verbose)
        printAbove("  " + line);
}

void ProgressDisplay::notice(const std::string& line) {
    printAbove("tavikflash: " + line);
}

void ProgressDisplay::printAbove(const std::string& line) {
    if (mode == Mode::Silent)
        return;
    // Outside a phase there is no open line to clear: phaseEnded has closed the last one.
    if (mode == Mode::Redrawn && phaseOpen)
        std::fputs(CLEAR_LINE, out);
    std::fprintf(out, "%s\n", line.c_str());
    if (mode == Mode::Redrawn && phaseOpen)
        redraw("");
}

void ProgressDisplay::redraw(const char* ending) {
    lastDrawn = Clock::now();
    const std::string line = progressText(phase, done, total, secondsSinceStart());
    std::fprintf(out, "%s%s%s", CLEAR_LINE, line.c_str(), ending);
    // The line usually has no newline at its end, so a buffered stream could hold it back without
    // this.
    std::fflush(out);
}
