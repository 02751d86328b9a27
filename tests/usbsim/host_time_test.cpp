// The time a program spends between its requests, as the USB-level model counts it: by what the
// program's thread did (ran, slept), not by how busy the machine was, and alike at every pace. The
// caller is the test's own, through libftdi1, waiting between status polls.
#include "host_load.h"
#include "usb_fixture.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

// Longer than a request's turn through the emulation; a page's pause long beside the model's
// microframes, which its polls' times are rounded to.
constexpr auto kPause = milliseconds(2);
constexpr auto kPagePause = milliseconds(10);
// The N25Q128's typical times, seconds.
constexpr double kSectorErase = 0.700;
constexpr double kPageProgram = 0.0005;

void spin(nanoseconds length) {
    spinFor(length);
}

void sleep(nanoseconds length) {
    std::this_thread::sleep_for(length);
}

struct Waiting {
    const char* name;
    void (*pause)(nanoseconds);
};
const Waiting kSpinning{"spinning", spin};
const Waiting kSleeping{"sleeping", sleep};

struct Observed {
    int polls = 0;
    double modelled = 0; // seconds, from the command to the poll that saw the flash idle
};

class HostTime : public UsbSimTest {
  protected:
    void SetUp() override {
        UsbSimTest::SetUp();
        plug();
        ftdi_ = openMpsse();
        ASSERT_NE(ftdi_, nullptr);
        spi_ = std::make_unique<LibftdiSpi>(ftdi_);
        spi_->write({0x8A, 0x86, 0x00, 0x00}); // 30 MHz
    }

    // Polls the status register, pausing between polls, until the flash is idle.
    Observed waitWhileBusy(const Waiting& waiting, std::uint64_t since,
                           nanoseconds pause = kPause) {
        Observed observed;
        while ((spi_->status() & 0x01) != 0 && observed.polls < 10000) {
            ++observed.polls;
            waiting.pause(pause);
        }
        observed.modelled = static_cast<double>(ftsim_now_ns() - since) / 1e9;
        return observed;
    }

    Observed erase(std::uint8_t opcode, const Waiting& waiting) {
        spi_->writeEnable();
        const std::uint64_t since = ftsim_now_ns();
        spi_->frame(Bytes{opcode} + address(0x10000));
        return waitWhileBusy(waiting, since);
    }

    // Pages programmed one after another, each waited for: the modelled time a page takes,
    // the median of them (a host's hiccup in one page is none of the model's).
    double pageTime(const Waiting& waiting, int pages) {
        std::vector<double> times;
        for (int page = 0; page < pages; ++page) {
            spi_->writeEnable();
            const std::uint64_t since = ftsim_now_ns();
            spi_->pageProgram(0x20000 + 256u * page, pattern(256, page));
            times.push_back(waitWhileBusy(waiting, since, kPagePause).modelled);
        }
        std::nth_element(times.begin(), times.begin() + pages / 2, times.end());
        return times[pages / 2];
    }

    ftdi_context* ftdi_ = nullptr;
    std::unique_ptr<LibftdiSpi> spi_;
};

// The sector erase as the part times it, whether the caller spins or sleeps between its polls and
// at whatever pace; and as many polls as its pauses fit into the erase: none of its time is lost.
TEST_F(HostTime, AnEraseTakesThePartsTimeHoweverTheCallerWaitsAndAtEveryPace) {
    for (const double pace : {0.0, 1.0, 20.0}) {
        for (const Waiting& waiting : {kSpinning, kSleeping}) {
            SCOPED_TRACE(std::string(waiting.name) + " at pace " + std::to_string(pace));
            ftsim_set_pace(pace);
            const Observed sector = erase(0xD8, waiting);
            EXPECT_GE(sector.modelled, kSectorErase);
            EXPECT_LE(sector.modelled, 1.05 * kSectorErase);
            const double pauses = kSectorErase / duration<double>(kPause).count();
            EXPECT_LE(sector.polls, 1.05 * pauses + 1);
            EXPECT_GE(sector.polls, 10);
        }
    }
}

// A caller whose processor the host shares with another thread takes twice the wall time for each
// pause of its own processor time: the model counts the pause, not the wait for the processor.
TEST_F(HostTime, ALoadedHostDoesNotLengthenACallersPauses) {
    const Observed alone = erase(0x20, kSpinning);
    const Observed shared = [&] {
        SharedProcessor load;
        return erase(0x20, kSpinning);
    }();
    EXPECT_NEAR(shared.polls, alone.polls, 0.25 * alone.polls);
    EXPECT_NEAR(shared.modelled, alone.modelled, 0.05 * alone.modelled);
}

// A page takes its own time and the caller's pause before the poll that sees it done, at every
// pace alike.
TEST_F(HostTime, APageProgramModelsTheSameTimeAtEveryPace) {
    constexpr int kPages = 16;
    ftsim_stats before{};
    ftsim_get_stats(&before);
    const double unpaced = pageTime(kSpinning, kPages);
    ftsim_stats after{};
    ftsim_get_stats(&after);
    EXPECT_EQ(after.flash_busy_ns - before.flash_busy_ns,
              static_cast<std::uint64_t>(kPages * kPageProgram * 1e9));
    // The poll that found the page busy, the pause, the poll that found it done.
    EXPECT_GE(unpaced, duration<double>(kPagePause).count());
    EXPECT_LE(unpaced, duration<double>(kPagePause).count() + 0.001);
    for (const double pace : {1.0, 20.0}) {
        ftsim_set_pace(pace);
        EXPECT_NEAR(pageTime(kSpinning, kPages), unpaced, 0.05 * unpaced) << pace;
    }
    EXPECT_EQ(spi_->flashRead(0x20000, 256), pattern(256, 0));
}

} // namespace
