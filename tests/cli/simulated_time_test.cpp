// The simulated clock as the tool's runs see it: the same run models the same time at every pace
// (FTSIM_PACE), and a pace that is no number is refused with a word.
#include "tool_fixture.h"

namespace {

// The dialog's protocol sleeps between its polls, and a sleeper is charged the sleep it got: a
// host that wakes it late lengthens the run, at any pace. A sanitizer build's runs share the host
// with more of their own work, and wake later; so do the Windows build's under wine, whose
// waits go through its server.
#ifdef CODE_UNDER_SANITIZER
constexpr double HOST_SPREAD = 0.15;
#else
constexpr double HOST_SPREAD = 0.05;
#endif
const double SPREAD = toolUnderWine() ? 0.15 : HOST_SPREAD;

class SimulatedTimeTest : public ToolTest {
  protected:
    // The modelled seconds of a program run over a flash holding other data, at the pace.
    double modelledProgram(const std::vector<std::string>& options, const char* pace) {
        setFlash(bytePattern(image.size(), 9));
        std::vector<std::string> arguments{"program", path("image.bin")};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const ToolRun run =
            tool(arguments, {{"FTSIM_PACE", pace}, {"FTSIM_STATS", path("stats.json")}});
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(flash(0, image.size()), image);
        const nlohmann::json stats =
            nlohmann::json::parse(readFile(path("stats.json")), nullptr, false);
        return stats.is_object() ? stats.value("modeled_ns", 0.0) / 1e9 : 0.0;
    }

    Bytes image = bytePattern(4 * 65536, 4);
};

TEST_F(SimulatedTimeTest, AProgramRunModelsTheSameTimeAtEveryPace) {
    writeFile("image.bin", image);
    const std::vector<std::vector<std::string>> protocols{{}, {"--dialog-protocol"}};
    for (const auto& options : protocols) {
        SCOPED_TRACE(options.empty() ? "batched" : "dialog's");
        const double unpaced = modelledProgram(options, "0");
        // Four sector erases alone take 2.8 s.
        EXPECT_GT(unpaced, 2.8);
        for (const char* pace : {"20", "200"})
            EXPECT_NEAR(modelledProgram(options, pace), unpaced, SPREAD * unpaced) << pace;
    }
}

TEST_F(SimulatedTimeTest, APaceThatIsNoNumberIsRefusedWithAWord) {
    for (const char* pace : {"abc", "-1", "nan", "2x", ""}) {
        const ToolRun run = tool({"list"}, {{"FTSIM_PACE", pace}});
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_NE(run.err.find("ftsim: FTSIM_PACE: \"" + std::string(pace) + "\" is not a pace"),
                  std::string::npos)
            << run.err;
    }
}

} // namespace
