// Faults during a program run: whatever fails, the run never says 0 unless the flash holds the
// image, it ends with one line saying what failed, chip select is left to be released, and it
// never hangs.
#include "batched_module.h"
#include "disturbed_calls.h"

#include <algorithm>
#include <cstdio>

namespace {

struct Fault {
    const char* name;
    void (*inject)(std::uint64_t nth);
    std::uint64_t ftsim_stats::*counter; // the calls the fault's nth counts
    const char* entryPoint;              // the calls it can disturb; null: any
};

const Fault FAULTS[] = {
    {"failed write", [](std::uint64_t n) { ftsim_fail_call("FT_Write", n, 0, FT_IO_ERROR); },
     &ftsim_stats::usb_writes, "FT_Write"},
    {"failed read", [](std::uint64_t n) { ftsim_fail_call("FT_Read", n, 0, FT_IO_ERROR); },
     &ftsim_stats::usb_reads, "FT_Read"},
    {"short write", [](std::uint64_t n) { ftsim_short_write(n, 2); }, &ftsim_stats::usb_writes,
     "FT_Write"},
    {"short read", [](std::uint64_t n) { ftsim_short_read(n, 0); }, &ftsim_stats::usb_reads,
     "FT_Read"},
    {"failed call", [](std::uint64_t n) { ftsim_fail_call_number(n, FT_IO_ERROR); },
     &ftsim_stats::calls, nullptr},
    {"unplugged", [](std::uint64_t n) { ftsim_vanish_from_call(n); }, &ftsim_stats::calls, nullptr},
};

// A starting state: what the run finds on the flash.
struct Scenario {
    const char* name;
    std::uint32_t length;
    bool eraseNeeded;
};

const Scenario PROGRAM_ONLY{"program only", 6 * 256 + 7, false};
const Scenario ERASE_AND_PROGRAM{"erase and program", 0x10000 + 2 * 256, true};

// The entry point of each library call traced.
std::vector<std::string> tracedCalls() {
    std::vector<std::string> calls;
    for (std::size_t i = 0; i < ftsim_trace_length(); ++i) {
        const std::string line = ftsim_trace_line(i);
        calls.push_back(line.substr(0, line.find('(')));
    }
    return calls;
}

// Which of its calls the fault's nth is: calls before and at `at` that it can disturb.
std::uint64_t nthOf(const Fault& fault, const std::vector<std::string>& calls, std::size_t at) {
    if (fault.entryPoint == nullptr)
        return at + 1;
    return static_cast<std::uint64_t>(
        std::count(calls.begin(), calls.begin() + at + 1, std::string(fault.entryPoint)));
}

class ProgramFaults : public BatchedModule {
  protected:
    std::vector<std::uint8_t> image;

    static void prepareFlash(const Scenario& scenario) {
        if (!scenario.eraseNeeded)
            return;
        const std::vector<std::uint8_t> other = bytePattern(0x10000, 22);
        ftsim_flash_poke(0, other.data(), other.size());
    }

    void restart(const Scenario& scenario) {
        restartOnFreshModule();
        prepareFlash(scenario);
        image = bytePattern(scenario.length, 21);
    }

    int run() {
        flash::RunReport report;
        return protocol.program(image.data(), image.size(), {}, report);
    }

    void runWith(const Scenario& scenario, const Fault& fault, std::uint64_t nth) {
        SCOPED_TRACE(std::string(scenario.name) + ", " + fault.name + " at " + std::to_string(nth));
        restart(scenario);
        fault.inject(stats().*fault.counter + nth);
        const auto began = std::chrono::steady_clock::now();
        const int result = run();
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        ++runs;
        if (result == 0) {
            EXPECT_TRUE(flashHolds(image));
        } else {
            ++failed;
            EXPECT_EQ(engine.log.size(), 1u);
        }
        EXPECT_TRUE(chipSelectReleased(engine));
    }

    // Each fault at each call of a clean run that the sweeps' rule disturbs and the fault can.
    void sweepEachFault(const Scenario& scenario) {
        restart(scenario);
        const std::uint64_t callsBefore = stats().calls;
        ftsim_set_trace(1);
        ASSERT_EQ(run(), 0);
        ftsim_set_trace(0);
        const std::vector<std::string> calls = tracedCalls();
        ASSERT_EQ(calls.size(), stats().calls - callsBefore);
        const std::vector<std::size_t> chosen = callsToDisturb(calls);
        for (const std::size_t at : chosen)
            for (const Fault& fault : FAULTS)
                if (fault.entryPoint == nullptr || calls[at] == fault.entryPoint)
                    runWith(scenario, fault, nthOf(fault, calls, at));
        std::printf("%zu calls in a run, %zu of them disturbed: %d runs, %d of them failed\n",
                    calls.size(), chosen.size(), runs, failed);
        // A sweep whose faults all missed would prove nothing.
        EXPECT_GT(failed, 0);
    }

    int runs = 0;
    int failed = 0;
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
    const std::vector<std::uint8_t> image = bytePattern(4 * 256, 23);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restartOnFreshModule();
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
