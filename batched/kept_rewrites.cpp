/*
 * Tracks at most one open rewrite, an erase whose kept bytes are not yet back, and turns that into
 * messages and report figures. begin() hands over the kept bytes before anything is erased;
 * conclude() then judges the run by whether a rewrite is still open.
 */
#include "kept_rewrites.h"

#include "flash_text.h"

namespace batched {

std::vector<flash::Span> KeptRewrites::erased() const {
    std::vector<flash::Span> spans;
    for (const flash::KeptRewrite& rewrite : rewrites)
        spans.push_back(rewrite.erased);
    return spans;
}

std::uint64_t KeptRewrites::pageBytes() const {
    std::uint64_t total = 0;
    for (const flash::KeptRewrite& rewrite : rewrites)
        for (const flash::Span& page : rewrite.pages)
            total += page.length;
    return total;
}

void KeptRewrites::begin() {
    begun = true;
    if (told == nullptr)
        return;
    std::vector<flash::Extent> kept;
    for (const flash::KeptRewrite& rewrite : rewrites)
        for (const flash::Span& span : rewrite.kept)
            kept.push_back({span.address, span.length});
    told->beforeErase(kept, held);
}

void KeptRewrites::sayIfStopWaits(flash::RunEvents& events) {
    if (stopSaid || open == nullptr || !events.stopRequested())
        return;
    stopSaid = true;
    const flash::Span& erased = open->erased;
    // The range is printed with its last byte included, hence the minus one.
    events.log(flash::formatted("The stop waits until 0x%06x-0x%06x holds its kept bytes again.",
                                erased.address, erased.end() - 1));
    if (told != nullptr)
        told->stopWaits({erased.address, erased.length});
}

void KeptRewrites::conclude(int status, std::uint64_t keptBytes, flash::RunReport& report) const {
    std::uint64_t lost = 0;
    // An open rewrite counts as lost in full, even if some of its pages were programmed: with 8192
    // kept bytes and 4096 in the open one, 4096 are reported preserved.
    if (open != nullptr)
        for (const flash::Span& span : open->kept) {
            report.keptNotRestored.push_back({span.address, span.length});
            lost += span.length;
        }
    report.bytesPreserved = keptBytes - lost;
    if (begun && open == nullptr && status != flash::status::IMAGE_DIFFERS && told != nullptr)
        told->restored();
}

} // namespace batched
