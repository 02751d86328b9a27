#include "page_pipeline.h"

#include "flash_text.h"
#include "flash_vocabulary.h"

#include <algorithm>

namespace batched {

namespace {

// Three buffers ahead keep the engine fed across a round trip and scheduling delays, and use well
// under the chip's 4 KiB of command buffer.
constexpr std::size_t BUFFERS_IN_FLIGHT = 3;
// The part's typical page program time is where the wait starts and the least it shrinks to; it
// grows a little on each page not taken and shrinks far more slowly while pages are taken, up to
// twice the part's maximum. Each miss costs about one page's slot and the wait overshoots by about
// half a growth step, so the time lost is near GROWTH / 2 + SHRINKING / GROWTH of the programming
// time, least for a growth of sqrt(2 * SHRINKING).
constexpr double NS_PER_US = 1e3;
constexpr double LONGEST_WAIT_FACTOR = 2;
constexpr double GROWTH = 1.0 / 64;
constexpr double SHRINKING = 1.0 / 8192;

bool taken(std::uint8_t status) {
    return (status & (flash::STATUS_BUSY | flash::STATUS_WRITE_ENABLED)) ==
           flash::STATUS_WRITE_ENABLED;
}

} // namespace

int PagePipeline::program(const std::uint8_t* image, const std::vector<flash::Span>& pages,
                          flash::RunReport& report, const PageDone& pageDone) {
    if (pages.empty())
        return 0;
    typicalNanoseconds_ = link_.part().pageTypicalUs * NS_PER_US;
    longestNanoseconds_ = LONGEST_WAIT_FACTOR * link_.part().pageMaximumUs * NS_PER_US;
    waitNanoseconds_ = typicalNanoseconds_;
    waiting_.assign(pages.begin(), pages.end());
    inFlight_.clear();
    stopping_ = false;
    std::uint8_t status = 0;
    int result = link_.waitUntilReady(pageTimeLimit_, 0, status);
    deadline_ = Clock::now() + pageTimeLimit_;
    while (result == 0 && (!inFlight_.empty() || (!waiting_.empty() && !stopping_))) {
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

int PagePipeline::fill(const std::uint8_t* image) {
    while (!stopping_ && !waiting_.empty() && inFlight_.size() < BUFFERS_IN_FLIGHT) {
        const Attempt attempt{waiting_.front(), Clock::now()};
        waiting_.pop_front();
        inFlight_.push_back(attempt);
        const int status = sendAttempt(image, attempt.page);
        if (status != 0)
            return status;
    }
    return 0;
}

int PagePipeline::sendAttempt(const std::uint8_t* image, const flash::Span& page) {
    CommandBuffer buffer = link_.newBuffer();
    buffer.opcodeFrame(flash::WRITE_ENABLE);
    buffer.statusFrame();
    buffer.sendImmediate();
    buffer.pageFrame(link_.commands().program, page.address, image + page.address, page.length);
    buffer.idleFor(waitNanoseconds_, link_.clock().bitNanoseconds());
    return link_.send(buffer);
}

// The oldest attempt's status answer: the page counts as programmed only when the flash took it.
int PagePipeline::takeAnswer(flash::RunReport& report, const PageDone& pageDone) {
    std::uint8_t status = 0;
    const int result = link_.receive(&status, 1);
    if (result != 0)
        return result;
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
