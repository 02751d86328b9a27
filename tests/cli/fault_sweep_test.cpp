// Every distinct library call of a `tavikflash program` run failing in turn, and the module
// unplugged at each: no run may end in exit 0 unless the flash holds the image, none may hang or
// crash, and each ends with one of the statuses a fault can give.
#include "disturbed_calls.h"
#include "tool_fixture.h"

#include <fstream>

namespace {

class FaultSweep : public ToolTest, public testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        writeFile("image.bin", image);
    }

    std::vector<std::string> arguments() const {
        // Answers that never come are given up on soon: the waits are bounded, their length is
        // not what the sweep is about.
        std::vector<std::string> all{"program", path("image.bin"), "--quiet", "--answer-timeout",
                                     "100"};
        if (std::string(GetParam()) == "dialog")
            all.push_back("--dialog-protocol");
        return all;
    }

    // The entry point of each library call of an undisturbed run, in order.
    std::vector<std::string> callsOfARun() {
        setFlash(old);
        const ToolRun run = tool(arguments(), hooked({{"TAVIKFLASH_TEST_CALLS", path("calls")}}));
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        std::vector<std::string> calls;
        std::ifstream file(path("calls"));
        for (std::string call; std::getline(file, call);)
            calls.push_back(call);
        return calls;
    }

    void runWith(const Environment& fault) {
        setFlash(old);
        const ToolRun run = tool(arguments(), hooked(fault), std::chrono::seconds(30));
        ++runs;
        EXPECT_FALSE(run.timedOut);
        const bool holdsImage = flash(0, image.size()) == image;
        if (run.exitStatus == 0) {
            ++completed;
            EXPECT_TRUE(holdsImage) << "exit 0 without the image\n" << run.err;
        } else {
            // A write lost on the way shows as a flash that differs (1); the others as a device
            // error (4), or as no module when the list itself failed (3).
            EXPECT_TRUE(run.exitStatus == 1 || run.exitStatus == 3 || run.exitStatus == 4)
                << run.exitStatus << run.err;
        }
    }

    const Bytes image = bytePattern(300, 1); // one sector, a full page and a partial one
    const Bytes old = bytePattern(65536, 2);
    int runs = 0;
    int completed = 0;
};

TEST_P(FaultSweep, NoFailedCallOrUnpluggingEndsInAFalseSuccess) {
    const std::vector<std::string> calls = callsOfARun();
    ASSERT_FALSE(calls.empty());
    const std::vector<std::size_t> chosen = callsToDisturb(calls);
    for (const char* fault : {"TAVIKFLASH_TEST_FAIL_CALL", "TAVIKFLASH_TEST_UNPLUG_AT"})
        for (std::size_t i = 0; i < chosen.size() && !HasFailure(); ++i)
            runWith({{fault, std::to_string(chosen[i] + 1)}});
    std::printf("%zu calls in a run, %zu of them disturbed: %d runs, %d of them still completed\n",
                calls.size(), chosen.size(), runs, completed);
}

INSTANTIATE_TEST_SUITE_P(Protocols, FaultSweep, testing::Values("batched", "dialog"));

} // namespace
