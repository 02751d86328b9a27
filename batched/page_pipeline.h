// Page programming with several attempts in flight, so that the flash never waits for a USB
// round trip. Each attempt is write enable, a status read, page program and an idle wait (after a
// flag status read where the part needs one): the status read, made after the write enable and
// before the page program, shows whether both were taken (write-enable latch set, not busy) or
// ignored because the flash was still busy with the page before (then the page program is
// ignored too, and the page goes again). The idle wait lets the page program before the next
// attempt's write enable; the first page measures it, and it adapts to the flash's pace.
#pragma once

#include "channel_link.h"
#include "flash_protocol.h"
#include "sector_plan.h"

#include <chrono>
#include <deque>
#include <functional>
#include <vector>

namespace batched {

class PagePipeline {
  public:
    // Told each page the flash took; false stops the run once the pages in flight are done.
    using PageDone = std::function<bool(const flash::Span& page)>;

    PagePipeline(ChannelLink& link, std::chrono::milliseconds pageTimeLimit)
        : link_(link), pageTimeLimit_(pageTimeLimit) {}

    // 0 once every page was taken and the last one has finished, flash::status::STOPPED when
    // pageDone asked to stop before then, or the status of what failed.
    int program(const std::uint8_t* image, const std::vector<flash::Span>& pages,
                flash::RunReport& report, const PageDone& pageDone);

    // How many attempts may be in flight, and how many a write carries at the least.
    struct Window {
        std::size_t inFlight = 0;
        std::size_t perWrite = 1;
    };

  private:
    using Clock = std::chrono::steady_clock;
    struct Attempt {
        flash::Span page;
        Clock::time_point sentAt;
    };

    int timeFirstPage(const std::uint8_t* image, flash::RunReport& report,
                      const PageDone& pageDone);
    int fill(const std::uint8_t* image);
    std::size_t sendable() const;
    void addAttempt(CommandBuffer& buffer, const std::uint8_t* image,
                    const flash::Span& page) const;
    int takeAnswer(flash::RunReport& report, const PageDone& pageDone);
    void adaptWait(bool taken);

    ChannelLink& link_;
    std::chrono::milliseconds pageTimeLimit_;
    double typicalNanoseconds_ = 0;
    double longestNanoseconds_ = 0;
    double waitNanoseconds_ = 0;
    Window window_;
    std::deque<flash::Span> waiting_;
    std::deque<Attempt> inFlight_;
    bool stopping_ = false;
    std::uint32_t furthestSent_ = 0; // the address of the furthest page sent
    // A verdict that the flash takes no page rests on an attempt sent after this.
    Clock::time_point deadline_;
};

} // namespace batched
