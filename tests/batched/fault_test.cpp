// Faults during a program run: whatever fails, the run never says 0 unless the flash holds the
// image, it ends with one line saying what failed, chip select is left to be released, and it
// never hangs.
#include "batched_module.h"

namespace {

struct Fault {
    const char* name;
    void (*inject)(std::uint64_t nth);
    std::uint64_t ftsim_stats::*counter; // counts the points a clean run offers
};

const Fault FAULTS[] = {
    {"failed write", [](std::uint64_t n) { ftsim_fail_call("FT_Write", n, 0, FT_IO_ERROR); },
     &ftsim_stats::usb_writes},
    {"failed read", [](std::uint64_t n) { ftsim_fail_call("FT_Read", n, 0, FT_IO_ERROR); },
     &ftsim_stats::usb_reads},
    {"short write", [](std::uint64_t n) { ftsim_short_write(n, 2); }, &ftsim_stats::usb_writes},
    {"short read", [](std::uint64_t n) { ftsim_short_read(n, 0); }, &ftsim_stats::usb_reads},
    {"failed call", [](std::uint64_t n) { ftsim_fail_call_number(n, FT_IO_ERROR); },
     &ftsim_stats::calls},
    {"unplugged", [](std::uint64_t n) { ftsim_vanish_from_call(n); }, &ftsim_stats::calls},
};

// A starting state and how many points of each fault to try in it, spread evenly over the clean
// run's: most calls are alike queue polls waiting for an answer, and a sector erase makes hundreds
// of alike status polls, so those are sampled rather than taken one by one.
struct Scenario {
    const char* name;
    std::uint32_t length;
    bool eraseNeeded;
    std::uint64_t pointsPerFault;
};

const Scenario PROGRAM_ONLY{"program only", 6 * 256 + 7, false, 100};
const Scenario ERASE_AND_PROGRAM{"erase and program", 0x10000 + 2 * 256, true, 40};

class ProgramFaults : public BatchedModule {
  protected:
    std::vector<std::uint8_t> image;

    static void prepareFlash(const Scenario& scenario) {
        if (!scenario.eraseNeeded)
            return;
        const std::vector<std::uint8_t> other = imagePattern(0x10000, 22);
        ftsim_flash_poke(0, other.data(), other.size());
    }

    void restart(const Scenario& scenario) {
        engine.CloseDevice();
        ftsim_reset();
        engine.log.clear();
        openEntry(0);
        prepareFlash(scenario);
        image = imagePattern(scenario.length, 21);
    }

    int run() {
        flash::RunReport report;
        return protocol.program(image.data(), image.size(), {}, report);
    }

    void sweep(const Scenario& scenario, const Fault& fault, std::uint64_t points) {
        const std::uint64_t step = std::max<std::uint64_t>(1, points / scenario.pointsPerFault);
        for (std::uint64_t offset = 1; offset <= points; offset += step) {
            SCOPED_TRACE(std::string(scenario.name) + ", " + fault.name + " at " +
                         std::to_string(offset));
            restart(scenario);
            fault.inject(stats().*fault.counter + offset);
            const auto began = std::chrono::steady_clock::now();
            const int result = run();
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
            if (result == 0)
                EXPECT_TRUE(flashHolds(image));
            else
                EXPECT_EQ(engine.log.size(), 1u);
            EXPECT_TRUE(chipSelectReleased(engine));
        }
    }

    void sweepEachFault(const Scenario& scenario) {
        restart(scenario);
        const ftsim_stats start = stats();
        ASSERT_EQ(run(), 0);
        const ftsim_stats clean = stats();
        for (const Fault& fault : FAULTS)
            sweep(scenario, fault, clean.*fault.counter - start.*fault.counter);
    }
};

TEST_F(ProgramFaults, NoFaultInProgrammingAloneEndsInSuccessUnlessTheFlashHoldsTheImage) {
    sweepEachFault(PROGRAM_ONLY);
}

TEST_F(ProgramFaults, NoFaultAroundAnEraseEndsInSuccessUnlessTheFlashHoldsTheImage) {
    sweepEachFault(ERASE_AND_PROGRAM);
}

} // namespace

namespace {

// A flash that never finishes, and a data line stuck low or high (no flash answering): each run
// ends within its limits with one line, and never with success.
TEST_F(BatchedModule, AFlashThatDoesNotAnswerNeverEndsARunInSuccess) {
    struct Case {
        const char* name;
        void (*inject)();
        std::string line;
    };
    const Case cases[] = {
        {"stuck busy", [] { ftsim_flash_stuck_busy(1); },
         "The flash stayed busy for more than 500 ms."},
        {"data in low", [] { ftsim_data_in_stuck(0); },
         "The flash did not start the erase at address 0x000000 (status 0x00)."},
        {"data in high", [] { ftsim_data_in_stuck(1); },
         "The flash stayed busy for more than 500 ms."},
    };
    const std::vector<std::uint8_t> image = imagePattern(4 * 256, 23);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.CloseDevice();
        ftsim_reset();
        engine.log.clear();
        openEntry(0);
        c.inject();
        flash::RunReport report;
        const auto began = std::chrono::steady_clock::now();
        EXPECT_NE(protocol.program(image.data(), image.size(), {}, report), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
        EXPECT_EQ(engine.log, std::vector<std::string>{c.line});
        EXPECT_EQ(report.pagesProgrammed, 0u);
    }
}

} // namespace
