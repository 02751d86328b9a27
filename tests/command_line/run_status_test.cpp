// How a run's statuses reach the shell, and where an engine's status came from.
#include "d2xx_api.h"
#include "flash_vocabulary.h"
#include "module_runs.h"
#include "run_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Of runs on several modules the worst stands for all: the order of the statuses must be that of
// the exit statuses the help lists, 130 above all.
TEST(RunStatuses, TheWorstOfSeveralRunsIsTheOneWithTheHighestExitStatus) {
    const RunStatus all[] = {RunStatus::Done,       RunStatus::FlashDiffers, RunStatus::Usage,
                             RunStatus::NoModule,   RunStatus::Device,       RunStatus::Library,
                             RunStatus::Interrupted};
    const int listed[] = {0, 1, 2, 3, 4, 5, 130};
    for (std::size_t i = 0; i < std::size(all); ++i) {
        EXPECT_EQ(exitStatusOf(all[i]), listed[i]);
        for (const RunStatus other : all) {
            std::vector<ModuleOutcome> runs(2);
            runs[0].result.runStatus = all[i];
            runs[1].result.runStatus = other;
            EXPECT_EQ(exitStatusOf(worstRunStatus(runs)),
                      std::max(exitStatusOf(all[i]), exitStatusOf(other)));
        }
    }
}

// One int carries three kinds of number up from the engine; each is told apart by its range.
TEST(RunStatuses, AnEngineStatusIsToldApartAsD2xxSystemOrTheEnginesOwn) {
    const struct {
        int code;
        StatusOrigin origin;
    } cases[] = {
        {0, StatusOrigin::None},
        {FT_DEVICE_NOT_FOUND, StatusOrigin::D2xx},
        {FT_DEVICE_LIST_NOT_READY, StatusOrigin::D2xx},
        {21, StatusOrigin::System},   // ERROR_NOT_READY, a stream out of step
        {1157, StatusOrigin::System}, // ERROR_DLL_NOT_FOUND
        {flash::status::TIMED_OUT, StatusOrigin::System},
        {flash::status::NO_IMAGE_LOADED, StatusOrigin::Engine},
        {flash::status::STOPPED, StatusOrigin::Engine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(engineStatus(c.code).origin, c.origin);
        EXPECT_EQ(engineStatus(c.code).code, c.code);
    }
}

} // namespace
