// Time as callers that do not spin see it: real time passes on the hardware between calls.
#include "host_load.h"
#include "sim_fixture.h"

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono;
using Pause = std::function<void()>;

const Bytes kSixMegahertz{0x8A, 0x86, 0x04, 0x00}; // 60 MHz / ((1 + 4) * 2)

void sleepBetweenPolls() {
    std::this_thread::sleep_for(microseconds(200));
}

// Busy on the processor for longer than a caller's own work between calls, without giving it up.
void spinBetweenPolls() {
    spinFor(microseconds(1100));
}

class CallerTime : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        openMpsse();
        write(kSixMegahertz);
    }

    // Polls the queue until count bytes are there or the wall-clock limit passed, pausing
    // between polls; the bytes there in the end, and the polls it took in *polls.
    FT_DWORD pollUntil(std::size_t count, const Pause& pause, int* polls = nullptr,
                       milliseconds limit = milliseconds(2000)) {
        const auto giveUp = steady_clock::now() + limit;
        FT_DWORD queued = 0;
        int made = 0;
        while (FT_GetQueueStatus(handle_, &queued) == FT_OK && queued < count &&
               steady_clock::now() < giveUp) {
            ++made;
            pause();
        }
        if (polls != nullptr) {
            *polls = made;
        }
        return queued;
    }

    // Reads the status register as such a caller would; 0xEE when the answer never came.
    std::uint8_t pausedStatus(const Pause& pause, int* polls) {
        write(spiFrame({0x05}, 1));
        int made = 0;
        std::uint8_t status = 0xEE;
        FT_DWORD got = 0;
        if (pollUntil(1, pause, &made) >= 1) {
            EXPECT_EQ(FT_Read(handle_, &status, 1, &got), FT_OK);
        }
        *polls += made + 1;
        return status;
    }

    // Waits for the flash's busy bit to clear within two seconds of wall time; the polls it
    // took, or -1 when it never cleared.
    int pausedWaitWhileBusy(const Pause& pause) {
        const auto giveUp = steady_clock::now() + seconds(2);
        int polls = 0;
        while (steady_clock::now() < giveUp) {
            if ((pausedStatus(pause, &polls) & 0x01) == 0) {
                return polls;
            }
            pause();
        }
        return -1;
    }

    struct Waits {
        FT_DWORD readBytes = 0;
        int readPolls = 0;
        int erasePolls = -1;
        int programPolls = -1;
    };

    // A read of readBytes, a sector erase if asked for and a page program, each waited for with
    // pauses.
    Waits waitForEachKind(const Pause& pause, std::size_t readBytes, bool erase) {
        Waits waits;
        if (erase) {
            writeEnable();
            frame(Bytes{0xD8} + address(0x10000));
            EXPECT_TRUE(lastCommand().acted);
            waits.erasePolls = pausedWaitWhileBusy(pause);
        }
        write(bytesIn(readBytes) + Bytes{0x87});
        waits.readBytes = pollUntil(readBytes, pause, &waits.readPolls);
        Bytes discard(waits.readBytes);
        FT_DWORD got = 0;
        EXPECT_EQ(FT_Read(handle_, discard.data(), waits.readBytes, &got), FT_OK);
        writeEnable();
        pageProgram(0x10000, Bytes(256, 0x5A));
        waits.programPolls = pausedWaitWhileBusy(pause);
        return waits;
    }
};

TEST_F(CallerTime, CallerThatSleepsBetweenPollsSeesTheHardwaresTime) {
    const auto wallStart = steady_clock::now();
    const std::uint64_t modeledStart = ftsim_now_ns();
    const Waits waits = waitForEachKind(sleepBetweenPolls, 32768, true);
    EXPECT_EQ(waits.readBytes, 32768u);
    EXPECT_GE(waits.erasePolls, 0);
    EXPECT_GE(ftsim_now_ns() - modeledStart, 700'000'000u); // the sector erase's own time
    EXPECT_GE(waits.programPolls, 0);
    EXPECT_EQ(peek(0x10000, 256), Bytes(256, 0x5A));
    // The modelled clock kept up with the sleeps, which are most of the wall time (the time the
    // host takes the processor away inside calls is not the caller's).
    const auto wall = duration_cast<nanoseconds>(steady_clock::now() - wallStart).count();
    EXPECT_GE(ftsim_now_ns() - modeledStart, static_cast<std::uint64_t>(wall) / 2);
}

// A caller that keeps its processor between polls sees the hardware's time too, and a host that
// gives the processor to another thread half the time does not lengthen its pauses.
TEST_F(CallerTime, CallerThatSpinsSeesTheHardwaresTimeHoweverTheHostSharesItsProcessor) {
    const Waits alone = waitForEachKind(spinBetweenPolls, 4096, false);
    ftsim_reset();
    handle_ = nullptr;
    SetUp();
    const Waits shared = [&] {
        SharedProcessor load;
        return waitForEachKind(spinBetweenPolls, 4096, false);
    }();
    EXPECT_EQ(alone.readBytes, 4096u);
    EXPECT_EQ(shared.readBytes, 4096u);
    // About 5.5 ms of clocking at 1.1 ms a poll.
    EXPECT_NEAR(alone.readPolls, 5, 1);
    EXPECT_NEAR(shared.readPolls, alone.readPolls, 1);
    EXPECT_EQ(alone.programPolls, 2); // the page's half a millisecond passed in the first pause
    EXPECT_EQ(shared.programPolls, alone.programPolls);
}

// A sleep is the wait the caller asked for, however fast the simulation runs: its wall time
// counts as it is, never times the pace.
TEST_F(CallerTime, ASleepCountsItsOwnLengthAtEveryPace) {
    for (const double pace : {1.0, 10.0, 100.0}) {
        ftsim_set_pace(pace);
        FT_DWORD queued = 0;
        ASSERT_EQ(FT_GetQueueStatus(handle_, &queued), FT_OK);
        const std::uint64_t modeledStart = ftsim_now_ns();
        std::this_thread::sleep_for(milliseconds(20));
        ASSERT_EQ(FT_GetQueueStatus(handle_, &queued), FT_OK);
        const std::uint64_t modeled = ftsim_now_ns() - modeledStart;
        EXPECT_GE(modeled, 20'000'000u) << "pace " << pace;
        // Ten times the sleep would be the pace's doing.
        EXPECT_LT(modeled, 200'000'000u) << "pace " << pace;
    }
}

} // namespace
