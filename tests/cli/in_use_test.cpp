// Two runs on one module at once: the second finds the channel in use by the first, says so and
// changes nothing, while the first goes on undisturbed.
#include "tool_fixture.h"

namespace {

class InUseTest : public ToolTest {};

TEST_F(InUseTest, ASecondRunOnTheSameModuleIsRefusedBeforeItErases) {
    const Bytes first = bytePattern(6 * 65536, 1);
    const Bytes second = bytePattern(6 * 65536, 2);
    writeFile("first.bin", first);
    writeFile("second.bin", second);
    setFlash(bytePattern(6 * 65536, 3));
    // At the data sheet's longest erase times the first run still holds the module however slowly
    // (a sanitizer build on a busy machine) the second one starts.
    ToolProcess running =
        start({"program", path("first.bin")}, {{"FTSIM_PACE", "4"}, {"FTSIM_TIMING", "max"}});
    ASSERT_TRUE(running.waitForError("erase: started", std::chrono::seconds(30)));

    const ToolRun refused = tool({"program", path("second.bin"), "--json"});
    EXPECT_EQ(refused.exitStatus, 4) << refused.err;
    EXPECT_NE(refused.err.find("is in use by another program"), std::string::npos) << refused.err;
    const nlohmann::json result = parsedJson(refused);
    ASSERT_TRUE(result.is_object()) << refused.out;
    EXPECT_EQ(result["status"], 4);
    EXPECT_TRUE(result["phases"].empty()) << refused.out;

    const ToolRun finished = running.finish(std::chrono::seconds(60));
    EXPECT_EQ(finished.exitStatus, 0) << finished.err;
    EXPECT_EQ(flash(0, first.size()), first);
}

} // namespace
