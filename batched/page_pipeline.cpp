#include "page_pipeline.h"

#include "flash_text.h"
#include "flash_vocabulary.h"

#include <algorithm>
#include <cmath>

namespace batched {

namespace {

// Enough attempts ahead keep the engine fed across a USB round trip and the host's scheduling
// delays, ROUND_TRIP_NS between them: a part that programs a page in 120 us at 30 MHz needs more
// than one at 500 us. No fewer than three, and within half the chip's 4 KiB of command buffer.
constexpr double ROUND_TRIP_NS = 1e6;
constexpr std::size_t FEWEST_IN_FLIGHT = 3;
constexpr std::size_t COMMAND_BUFFER_BYTES = 4096;
// An attempt's bytes beside its page: the MPSSE commands around write enable, the status read,
// the page program's opcode and address and the idle wait.
constexpr std::size_t ATTEMPT_OVERHEAD_BYTES = 32;
// A USB write takes up to two 125 us microframes whatever it carries: the attempts go out in
// writes of as many as the engine takes that long for, so the host keeps ahead of a fast part.
constexpr double WRITE_NS = 250e3;
// The first page times the part: parts that answer alike program a page in 120 us or in 500 us
// (MT25QL, N25Q). Status reads follow it every sixteenth of the table's page time, up to six times
// that; the wait starts from the first read that finds the page done and never goes below it, so
// at the part's own pace no page goes twice.
constexpr std::size_t PROBES = 96;
constexpr double PROBE_STEP = 1.0 / 16;
// A status read's opcode out and its answer in; its chip-select changes take the engine next to
// nothing, and a wait found a little short grows on the first pages not taken.
constexpr double PROBE_FRAME_BITS = 16;
// The first page's time is where the wait starts and the least it shrinks to; it grows a little
// on each page not taken and shrinks far more slowly while pages are taken, up to
// twice the part's maximum. Each miss costs about one page's slot and the wait overshoots by about
// half a growth step, so the time lost is near GROWTH / 2 + SHRINKING / GROWTH of the programming
// time, least for a growth of sqrt(2 * SHRINKING).
constexpr double NS_PER_US = 1e3;
constexpr double LONGEST_WAIT_FACTOR = 2;
constexpr double GROWTH = 1.0 / 64;
constexpr double SHRINKING = 1.0 / 8192;

PagePipeline::Window windowFor(const flash::Part& part, double bitNanoseconds) {
    const double slot = part.pageTypicalUs * NS_PER_US + part.pageSize * 8 * bitNanoseconds;
    const auto covering = static_cast<std::size_t>(ROUND_TRIP_NS / slot) + 2;
    const std::size_t room = COMMAND_BUFFER_BYTES / 2 / (part.pageSize + ATTEMPT_OVERHEAD_BYTES);
    const std::size_t inFlight = std::max(FEWEST_IN_FLIGHT, std::min(covering, room));
    const auto perWrite = static_cast<std::size_t>(std::ceil(WRITE_NS / slot));
    return {inFlight, std::clamp<std::size_t>(perWrite, 1, inFlight - 2)};
}

bool taken(std::uint8_t status) {
    return (status & (flash::STATUS_BUSY | flash::STATUS_WRITE_ENABLED)) ==
           flash::STATUS_WRITE_ENABLED;
}

// A part that is ready by its flag status takes no program until that was read after the last
// one: each attempt reads it first, and its answer comes before the status byte.
bool readsFlagStatus(const flash::NorCommands& commands) {
    return commands.readyRegister != flash::READ_STATUS;
}

} // namespace

int PagePipeline::program(const std::uint8_t* image, const std::vector<flash::Span>& pages,
                          flash::RunReport& report, const PageDone& pageDone) {
    if (pages.empty())
        return 0;
    typicalNanoseconds_ = link_.part().pageTypicalUs * NS_PER_US;
    longestNanoseconds_ = LONGEST_WAIT_FACTOR * link_.part().pageMaximumUs * NS_PER_US;
    waitNanoseconds_ = typicalNanoseconds_;
    window_ = windowFor(link_.part(), link_.clock().bitNanoseconds());
    waiting_.assign(pages.begin(), pages.end());
    inFlight_.clear();
    stopping_ = false;
    furthestSent_ = 0;
    std::uint8_t status = 0;
    int result = link_.waitUntilReady(pageTimeLimit_, 0, status);
    deadline_ = Clock::now() + pageTimeLimit_;
    if (result == 0)
        result = timeFirstPage(image, report, pageDone);
    while (result == 0 && (!inFlight_.empty() || sendable() > 0)) {
        result = fill(image);
        if (result == 0)
            result = takeAnswer(report, pageDone);
    }
    // The last page taken, or the one in progress at a stop, finishes before the run ends.
    if (result == 0)
        result = link_.waitUntilReady(pageTimeLimit_, 0, status);
    if (result == 0 && !waiting_.empty())
        result = flash::status::STOPPED;
    return result;
}

int PagePipeline::timeFirstPage(const std::uint8_t* image, flash::RunReport& report,
                                const PageDone& pageDone) {
    const flash::Span page = waiting_.front();
    const double bit = link_.clock().bitNanoseconds();
    const double step = CommandBuffer::idleNanoseconds(typicalNanoseconds_ * PROBE_STEP, bit);
    CommandBuffer buffer = link_.newBuffer();
    buffer.opcodeFrame(flash::WRITE_ENABLE);
    buffer.statusFrame();
    buffer.pageFrame(link_.commands().program, page.address, image + page.address, page.length);
    for (std::size_t i = 0; i < PROBES; ++i) {
        buffer.idleFor(step, bit);
        buffer.statusFrame();
    }
    buffer.sendImmediate();
    std::uint8_t answers[1 + PROBES] = {};
    int result = link_.send(buffer);
    if (result == 0)
        result = link_.receive(answers, sizeof answers);
    if (result != 0 || !taken(answers[0]))
        return result;
    waiting_.pop_front();
    furthestSent_ = page.address;
    std::uint8_t* probes = answers + 1;
    const auto busy =
        std::find_if(probes, std::end(answers),
                     [](std::uint8_t status) { return (status & flash::STATUS_BUSY) == 0; }) -
        probes;
    typicalNanoseconds_ = static_cast<double>(busy + 1) * (step + PROBE_FRAME_BITS * bit);
    waitNanoseconds_ = typicalNanoseconds_;
    ++report.pagesProgrammed;
    stopping_ = !pageDone(page);
    return 0;
}

// The attempts there is room for, in one write once they are enough to cover its time (or are the
// last, or the engine has none).
int PagePipeline::fill(const std::uint8_t* image) {
    const std::size_t count = sendable();
    const bool worthAWrite =
        count >= window_.perWrite || count == waiting_.size() || inFlight_.empty() || stopping_;
    if (count == 0 || !worthAWrite)
        return 0;
    CommandBuffer buffer = link_.newBuffer();
    for (std::size_t i = 0; i < count; ++i) {
        const Attempt attempt{waiting_.front(), Clock::now()};
        waiting_.pop_front();
        inFlight_.push_back(attempt);
        furthestSent_ = std::max(furthestSent_, attempt.page.address);
        addAttempt(buffer, image, attempt.page);
    }
    return link_.send(buffer);
}

// Once stopping, only pages met busy that lie before one already sent still go: a stopped run
// leaves every page before its last one taken programmed.
std::size_t PagePipeline::sendable() const {
    const std::size_t room = std::min(window_.inFlight - inFlight_.size(), waiting_.size());
    if (!stopping_)
        return room;
    std::size_t before = 0;
    while (before < room && waiting_[before].address < furthestSent_)
        ++before;
    return before;
}

void PagePipeline::addAttempt(CommandBuffer& buffer, const std::uint8_t* image,
                              const flash::Span& page) const {
    if (readsFlagStatus(link_.commands()))
        buffer.queryFrame(link_.commands().readyRegister, 1);
    buffer.opcodeFrame(flash::WRITE_ENABLE);
    buffer.statusFrame();
    buffer.sendImmediate();
    buffer.pageFrame(link_.commands().program, page.address, image + page.address, page.length);
    buffer.idleFor(waitNanoseconds_, link_.clock().bitNanoseconds());
}

// The oldest attempt's status answer: the page counts as programmed only when the flash took it.
int PagePipeline::takeAnswer(flash::RunReport& report, const PageDone& pageDone) {
    std::uint8_t answer[2] = {};
    const std::uint32_t length = readsFlagStatus(link_.commands()) ? 2 : 1;
    const int result = link_.receive(answer, length);
    if (result != 0)
        return result;
    const std::uint8_t status = answer[length - 1];
    const Attempt attempt = inFlight_.front();
    inFlight_.pop_front();
    adaptWait(taken(status));
    if (taken(status)) {
        ++report.pagesProgrammed;
        deadline_ = Clock::now() + pageTimeLimit_;
        stopping_ = !pageDone(attempt.page) || stopping_;
        return 0;
    }
    if (attempt.sentAt >= deadline_) {
        link_.reportFailure(flash::formatted(
            "The flash took no page program for %lld ms (status 0x%02x at address 0x%06x).",
            static_cast<long long>(pageTimeLimit_.count()), status, attempt.page.address));
        return flash::status::TIMED_OUT;
    }
    waiting_.push_front(attempt.page);
    return 0;
}

void PagePipeline::adaptWait(bool pageTaken) {
    if (pageTaken)
        waitNanoseconds_ = std::max(typicalNanoseconds_, waitNanoseconds_ * (1 - SHRINKING));
    else
        waitNanoseconds_ = std::min(longestNanoseconds_, waitNanoseconds_ * (1 + GROWTH));
}

} // namespace batched
