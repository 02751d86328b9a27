// Every distinct call of a `tavikflash program` run disturbed in turn, on each path: on FTDI's
// interface each library call fails, and the module is unplugged at each; on the open-source path
// each USB request fails on the wire (a stalled control request, a bulk transfer cut short by a
// transmission error), and the module is unplugged at each. No run may end in exit 0 unless the
// flash holds the image, none may hang or crash or leave its channel open, and each ends with one
// of the statuses a fault can give, said in the tool's last line.
#include "disturbed_calls.h"
#include "tool_fixture.h"

#include <array>
#include <fstream>
#include <tuple>

namespace {

using SweepCase = std::tuple<const char*, UsbPath>; // the protocol, the path

// A run through the emulated bus costs about a second of wall time, a few times what one on
// FTDI's interface does: there the sweep takes every call the rule chooses, here at most this
// many runs of each protocol share out the requests it chooses.
constexpr std::size_t kMostRunsThroughTheBus = 60 / SWEEP_STRIDE;

class FaultSweep : public ToolTest, public testing::WithParamInterface<SweepCase> {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        usbPath = std::get<1>(GetParam());
        writeFile("image.bin", image);
    }

    std::vector<std::string> arguments() const {
        // Answers that never come are given up on soon: the waits are bounded, their length is
        // not what the sweep is about.
        std::vector<std::string> all{"program", path("image.bin"), "--quiet", "--answer-timeout",
                                     "100"};
        if (std::string(std::get<0>(GetParam())) == "dialog")
            all.push_back("--dialog-protocol");
        return all;
    }

    // What each call of an undisturbed run was, in order: the library's entry point, or the USB
    // request's kind and endpoint.
    std::vector<std::string> callsOfARun() {
        setFlash(old);
        const Environment traced = usbPath == UsbPath::D2xx
                                       ? hooked({{"TAVIKFLASH_TEST_CALLS", path("calls")}})
                                       : Environment{{"FTSIM_USB_TRACE", path("calls")}};
        const ToolRun run = tool(arguments(), traced);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        return callsWritten();
    }

    std::vector<std::string> callsWritten() const {
        std::vector<std::string> calls;
        std::ifstream file(path("calls"));
        for (std::string call; std::getline(file, call);)
            calls.push_back(call);
        return calls;
    }

    // The two faults at the nth call: it fails, or the module goes from it on.
    std::array<Environment, 2> faultsAt(std::size_t nth) const {
        const std::string call = std::to_string(nth);
        if (usbPath == UsbPath::D2xx)
            return {recorded({{"TAVIKFLASH_TEST_FAIL_CALL", call},
                              {"TAVIKFLASH_TEST_CALLS", path("calls")}}),
                    recorded({{"TAVIKFLASH_TEST_UNPLUG_AT", call},
                              {"TAVIKFLASH_TEST_CALLS", path("calls")}})};
        return {Environment{{"FTSIM_FAULTS", "FTS00001:wire=" + call}},
                Environment{{"FTSIM_FAULTS", "FTS00001:vanish=" + call}}};
    }

    void runWith(const Environment& fault, std::size_t nth) {
        setFlash(old);
        std::filesystem::remove(path("record"));
        const ToolRun run = tool(arguments(), fault, std::chrono::seconds(30));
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
            EXPECT_EQ(lastLine(run.err).rfind("tavikflash: ", 0), 0u) << run.err;
        }
        expectChannelsClosed(nth, run);
    }

    // The tool closes every channel it opened, however the run ended. On FTDI's interface the
    // library shows which it holds still, unless the call disturbed was the close itself (calls
    // differ from run to run: the polls follow the modelled clock). On the open-source path
    // libftdi1 itself closes an interface whose set-up failed without releasing it (the kernel
    // lets go at the close), so the USB level cannot tell the tool's part.
    void expectChannelsClosed(std::size_t nth, const ToolRun& run) const {
        const std::vector<std::string> calls = callsWritten();
        if (usbPath != UsbPath::D2xx || (nth <= calls.size() && calls[nth - 1] == "FT_Close"))
            return;
        for (const auto& [position, open] : record().open)
            EXPECT_FALSE(open) << "channel " << position << " left open\n" << run.err;
    }

    static std::string lastLine(std::string text) {
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text.substr(text.find_last_of('\n') + 1); // npos + 1: the whole text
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
    // Every stride-th chosen call for each fault, the second fault's half a stride on, so that
    // the two between them reach twice as many calls.
    const std::size_t stride =
        usbPath == UsbPath::D2xx
            ? 1
            : (2 * chosen.size() + kMostRunsThroughTheBus - 1) / kMostRunsThroughTheBus;
    for (std::size_t fault = 0; fault < 2; ++fault)
        for (std::size_t i = fault * (stride / 2); i < chosen.size() && !HasFailure();
             i += stride) {
            SCOPED_TRACE("fault " + std::to_string(fault) + " at call " +
                         std::to_string(chosen[i] + 1) + ": " + calls[chosen[i]]);
            runWith(faultsAt(chosen[i] + 1)[fault], chosen[i] + 1);
        }
    std::printf("%zu calls in a run, %zu of them chosen, every %zu-th disturbed by each fault: %d "
                "runs, %d of them still completed\n",
                calls.size(), chosen.size(), stride, runs, completed);
}

std::string sweepName(const testing::TestParamInfo<SweepCase>& info) {
    return std::string(std::get<0>(info.param)) +
           (std::get<1>(info.param) == UsbPath::D2xx ? "_d2xx" : "_libftdi");
}

INSTANTIATE_TEST_SUITE_P(Protocols, FaultSweep,
                         testing::Combine(testing::Values("batched", "dialog"),
                                          testing::ValuesIn(builtUsbPaths())),
                         sweepName);

} // namespace
