/*
 * Keeps one flash read running by asking for more while answers arrive. The read command goes out
 * with the first transfers, then each block received makes room for further requests until
 * received_ catches up with asked_. The counters and flags are never reset, so an object serves
 * one read.
 */
#include "streamed_read.h"

#include "flash_vocabulary.h"
#include "mpsse_commands.h"

#include <algorithm>

namespace batched {

namespace {

constexpr std::uint32_t TRANSFER = mpsse::LONGEST_TRANSFER;
constexpr std::uint32_t TRANSFERS_AHEAD = 4;
// What one FT_Read takes, as the dialog's read-back does.
constexpr std::uint32_t RECEIVE_BLOCK = 32768;

} // namespace

void StreamedRead::askAhead(CommandBuffer& buffer) {
    // Four 64 KiB transfers go out first; after a 32 KiB block 224 KiB are outstanding, under the
    // 256 KiB limit, so a fifth follows and makes 288 KiB.
    while (!stopping_ && asked_ < span_.length && asked_ - received_ < TRANSFERS_AHEAD * TRANSFER) {
        const std::uint32_t transfer = std::min(span_.length - asked_, TRANSFER);
        buffer.bytesIn(transfer);
        buffer.sendImmediate();
        asked_ += transfer;
    }
    if (!released_ && (stopping_ || asked_ == span_.length)) {
        buffer.deselect();
        released_ = true;
    }
}

int StreamedRead::askMore() {
    if (released_)
        return 0;
    CommandBuffer more = link_.continuation();
    askAhead(more);
    return more.size() > 0 ? link_.send(more) : 0;
}

int StreamedRead::into(std::uint8_t* out, flash::PhaseMeter& meter) {
    if (span_.length == 0)
        return 0;
    link_.discardStaleAnswers();
    CommandBuffer first = link_.newBuffer();
    first.startRead(link_.commands().read, span_.address);
    askAhead(first);
    int status = link_.send(first);
    while (status == 0 && received_ < asked_) {
        const std::uint32_t block = std::min(asked_ - received_, RECEIVE_BLOCK);
        status = link_.receive(out + received_, block);
        if (status != 0)
            return status;
        received_ += block;
        const bool goOn = meter.advance(block);
        stopping_ = stopping_ || (!goOn && received_ < span_.length);
        status = askMore();
    }
    // A stop that comes once the whole span has been asked for still ends in 0, as every byte
    // arrives.
    if (status == 0 && received_ < span_.length)
        status = flash::status::STOPPED;
    return status;
}

} // namespace batched
