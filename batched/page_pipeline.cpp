#include "page_pipeline.h"

#include <algorithm>
#include <deque>

namespace batched {

namespace {

using Clock = std::chrono::steady_clock;

// Three buffers ahead keep the engine fed across a round trip and scheduling delays, and use well
// under the chip's 4 KiB of command buffer.
constexpr std::size_t BUFFERS_IN_FLIGHT = 3;
// The part's typical page program time is where the wait starts and the least it shrinks to; it
// grows by an eighth on each page not taken and shrinks slowly while pages are taken.
constexpr double TYPICAL_PAGE_NS = 500e3;
constexpr double LONGEST_WAIT_NS = 10e6; // twice the part's maximum
constexpr double GROWTH = 1.0 / 8;
constexpr double SHRINKING = 1.0 / 1024;

struct Attempt {
    Span page;
    Clock::time_point sentAt;
};

bool taken(std::uint8_t status) {
    return (status & (STATUS_BUSY | STATUS_WRITE_ENABLED)) == STATUS_WRITE_ENABLED;
}

} // namespace

int PagePipeline::sendAttempt(const std::uint8_t* image, const Span& page) {
    CommandBuffer buffer = link_.newBuffer();
    buffer.opcodeFrame(WRITE_ENABLE);
    buffer.statusFrame();
    buffer.sendImmediate();
    buffer.pageFrame(page.address, image + page.address, page.length);
    buffer.idleFor(waitNanoseconds_, link_.clock().bitNanoseconds());
    return link_.send(buffer);
}

void PagePipeline::adaptWait(bool pageTaken) {
    if (pageTaken)
        waitNanoseconds_ = std::max(TYPICAL_PAGE_NS, waitNanoseconds_ * (1 - SHRINKING));
    else
        waitNanoseconds_ = std::min(LONGEST_WAIT_NS, waitNanoseconds_ * (1 + GROWTH));
}

int PagePipeline::program(const std::uint8_t* image, const std::vector<Span>& pages,
                          flash::RunReport& report, const PageDone& pageDone) {
    if (pages.empty())
        return 0;
    waitNanoseconds_ = TYPICAL_PAGE_NS;
    std::uint8_t status = 0;
    int result = link_.waitUntilReady(pageTimeLimit_, 0, status);
    std::deque<Span> waiting(pages.begin(), pages.end());
    std::deque<Attempt> inFlight;
    bool stopping = false;
    // A verdict that the flash takes no page rests on an attempt sent after the limit passed.
    Clock::time_point deadline = Clock::now() + pageTimeLimit_;
    while (result == 0 && (!inFlight.empty() || (!waiting.empty() && !stopping))) {
        while (result == 0 && !stopping && !waiting.empty() &&
               inFlight.size() < BUFFERS_IN_FLIGHT) {
            const Attempt attempt{waiting.front(), Clock::now()};
            result = sendAttempt(image, attempt.page);
            inFlight.push_back(attempt);
            waiting.pop_front();
        }
        if (result != 0)
            return result;
        result = link_.receive(&status, 1);
        if (result != 0)
            return result;
        const Attempt attempt = inFlight.front();
        inFlight.pop_front();
        adaptWait(taken(status));
        if (taken(status)) {
            ++report.pagesProgrammed;
            deadline = Clock::now() + pageTimeLimit_;
            stopping = stopping || !pageDone(attempt.page.length);
        } else if (attempt.sentAt >= deadline) {
            link_.reportFailure(wxString::Format(
                "The flash took no page program for %lld ms (status 0x%02x at address 0x%06x).",
                static_cast<long long>(pageTimeLimit_.count()), status, attempt.page.address));
            return cd2xx::TIMED_OUT;
        } else {
            waiting.push_front(attempt.page);
        }
    }
    if (result == 0)
        result = link_.waitUntilReady(pageTimeLimit_, 0, status);
    if (result == 0 && !waiting.empty())
        result = morvatConfig::STOPPED;
    return result;
}

} // namespace batched
