// What the engine does when memory it asks for is not there, with the nothrow array allocation
// of this test program made to fail on request.
#include "faked_engine.h"

#include <new>

namespace {

bool failNextNothrowArrayAllocation = false;

} // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (failNextNothrowArrayAllocation) {
        failNextNothrowArrayAllocation = false;
        return nullptr;
    }
    try {
        return ::operator new[](size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

using Texts = std::vector<std::string>;

TEST(AllocationFailure, VerificationWithoutAReadBufferReadsNothingAndFails) {
    FakedEngine rig;
    rig.openChannel();
    rig.engine.imageLength = 1000;
    failNextNothrowArrayAllocation = true;
    EXPECT_EQ(rig.engine.verifyImage(), FT_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(rig.engine.log,
              (Texts{"Verifying image...", "Unable to allocate memory for read buffer..."}));
    EXPECT_TRUE(rig.fake.calls.empty());
}

TEST(AllocationFailure, AScanWithoutRoomForTheListRecordsNothing) {
    FakedEngine rig;
    rig.fake.setDevices({"Tavik Kintex 7 FPGA Module A"});
    failNextNothrowArrayAllocation = true;
    EXPECT_EQ(rig.engine.scanDevices(), FT_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(rig.engine.deviceCount, 0u);
    EXPECT_EQ(rig.engine.log, Texts{"Unable to allocate memory for device list..."});
    EXPECT_EQ(rig.fake.texts(), Texts{"FT_CreateDeviceInfoList"});
}
