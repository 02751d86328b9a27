// The channel operations of the binding, against the recording fake.
#include "faked_engine.h"

#include <gtest/gtest.h>

#include <memory>

using Texts = std::vector<std::string>;

namespace {

// Inheriting the rig makes engine and fake plain names in each test, built afresh for each one.
// Tests that loop over cases make a separate rig per case instead, because injected faults, cached
// pins and the log would otherwise carry over to the next.
class Channel : public ::testing::Test, protected FakedEngine {};

// The calls InitMPSSE makes with an empty receive queue. That is ten; the eleventh step is an
// FT_Read right after FT_GetQueueStatus, made only when something is queued. The order matters to
// the tests below, which cut this list short or insert into it.
const Texts MPSSE_SETUP = {
    "FT_ResetDevice",        "FT_Purge(3)",
    "FT_GetQueueStatus",     "FT_SetUSBParameters(65536,65535)",
    "FT_SetChars(0,0,0,0)",  "FT_SetTimeouts(0,5000)",
    "FT_SetLatencyTimer(1)", "FT_SetFlowControl(256,0,0)",
    "FT_SetBitMode(0,0)",    "FT_SetBitMode(3,2)",
};

// count must not be larger than the list, or the copy would run past its end.
Texts firstOf(const Texts& texts, std::size_t count) {
    return Texts(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(count));
}

} // namespace

TEST_F(Channel, InitMPSSESendsItsElevenStepsInOrderAndNoReadWhenNothingIsQueued) {
    openChannel();
    EXPECT_EQ(engine.InitMPSSE(), 0);
    EXPECT_EQ(fake.texts(), MPSSE_SETUP);
    EXPECT_TRUE(engine.log.empty());
}

TEST_F(Channel, InitMPSSEDiscardsWhatIsQueuedWhateverTheReadGives) {
    openChannel();
    fake.input = {1, 2, 3, 4, 5};
    // The failing read changes nothing: its status is dropped, the setup goes on with the next
    // step and the result is still 0.
    fake.failCall("FT_Read", 1, FT_IO_ERROR);
    EXPECT_EQ(engine.InitMPSSE(), 0);
    Texts expected = MPSSE_SETUP;
    // Index 3 is the place just after FT_GetQueueStatus, the third call; the five queued bytes are
    // asked for in one read.
    expected.insert(expected.begin() + 3, "FT_Read(5)");
    EXPECT_EQ(fake.texts(), expected);
}

// nth counts the calls of one entry point, which tells the two FT_SetBitMode steps apart: the
// first failing ends the setup after nine calls, the second after ten. callsMade includes the
// failing call itself, and the single log line shows that no later step was tried.
TEST_F(Channel, InitMPSSEStopsAtTheFirstFailingStepWithItsMessage) {
    struct Case {
        const char* entryPoint;
        int nth;
        const char* message;
        std::size_t callsMade;
    };
    const Case cases[] = {
        {"FT_ResetDevice", 1, "Error : FT_ResetDevice failed..", 1},
        {"FT_Purge", 1, "Error : FT_Purge failed..", 2},
        {"FT_GetQueueStatus", 1, "Error : Could not clear read buffer..", 3},
        {"FT_SetUSBParameters", 1, "Error : FT_SetUSBParameters failed..", 4},
        {"FT_SetChars", 1, "Error : FT_SetChars failed..", 5},
        {"FT_SetTimeouts", 1, "Error : FT_SetTimeouts failed..", 6},
        {"FT_SetLatencyTimer", 1, "Error : FT_SetLatencyTimer failed..", 7},
        {"FT_SetFlowControl", 1, "Error : FT_SetFlowControl failed..", 8},
        {"FT_SetBitMode", 1, "Error : MPSSE Reset failed..", 9},
        {"FT_SetBitMode", 2, "Error : Call to FT_SetBitmode with MODE failed..", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        FakedEngine rig;
        rig.openChannel();
        rig.fake.failCall(c.entryPoint, c.nth, FT_IO_ERROR);
        EXPECT_EQ(rig.engine.InitMPSSE(), FT_IO_ERROR);
        EXPECT_EQ(rig.engine.log, Texts{c.message});
        EXPECT_EQ(rig.fake.texts(), firstOf(MPSSE_SETUP, c.callsMade));
    }
}

TEST_F(Channel, InitSPISetsTheClockThenTheLowPinsAndCachesThem) {
    openChannel();
    EXPECT_EQ(engine.InitSPI(), 0);
    // The bytes sent for the low pins are the command, the value f2 and the direction 8b, and the
    // same two bytes must end up in the cache. Later single-pin changes start from there.
    EXPECT_EQ(fake.writes(), (Texts{"86 00 00", "80 f2 8b"}));
    EXPECT_EQ(engine.lowPinValue, 0xF2);
    EXPECT_EQ(engine.lowPinDirection, 0x8B);
    EXPECT_EQ(engine.highPinValue, 0);
    EXPECT_EQ(engine.highPinDirection, 0);
}

TEST_F(Channel, InitSPIFailures) {
    struct Case {
        const char* what;
        FakeD2xx::WriteFault fault;
        int result;
        std::size_t writesMade;
        bool cached;
    };
    // A fault gives the number of the write it strikes, whether that write fails, and how many
    // bytes it takes if it does not. A short write counts as FT_IO_ERROR just like a failed one.
    // The pins are cached only after the second write was taken whole, so no row here leaves them
    // cached.
    const Case cases[] = {
        {"first write fails", {1, true, 0}, FT_IO_ERROR, 1, false},
        {"first write takes 1 byte", {1, false, 1}, FT_IO_ERROR, 1, false},
        {"second write fails", {2, true, 0}, FT_IO_ERROR, 2, false},
        {"second write takes 2 bytes", {2, false, 2}, FT_IO_ERROR, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakedEngine rig;
        rig.openChannel();
        rig.fake.inject(c.fault);
        EXPECT_EQ(rig.engine.InitSPI(), c.result);
        EXPECT_EQ(rig.fake.writes().size(), c.writesMade);
        EXPECT_EQ(rig.engine.lowPinValue, c.cached ? 0xF2 : 0);
        EXPECT_EQ(rig.engine.lowPinDirection, c.cached ? 0x8B : 0);
    }
}

TEST_F(Channel, SetLowPinChangesOnePinAndKeepsTheOthers) {
    openChannel();
    engine.assumeSetUp();
    EXPECT_EQ(engine.SetLowPin(3, 1, 1), 0);
    EXPECT_EQ(engine.SetLowPin(7, 0, 1), 0);
    EXPECT_EQ(engine.SetLowPin(6, 1, 1), 0);
    EXPECT_EQ(engine.SetLowPin(0, 0, 0), 0);
    // The arguments are pin, value and direction, and the start is f2 8b. Setting pin 3 makes f2
    // into fa; clearing pin 7 makes that 7a; pin 6 is already 1, so only its direction changes, 8b
    // to cb; pin 0 is already 0 and becomes an input, cb to ca.
    EXPECT_EQ(fake.writes(), (Texts{"80 fa 8b", "80 7a 8b", "80 7a cb", "80 7a ca"}));
}

TEST_F(Channel, PinArgumentsOutOfRangeAreRefusedWithNothingSentOrCached) {
    openChannel();
    engine.assumeSetUp();
    // Pins run from 0 to 7, and value and direction are 0 or 1. Each row breaks just one of these
    // limits, so each check is exercised by itself.
    const std::uint8_t cases[][3] = {{8, 1, 1}, {3, 2, 1}, {3, 1, 2}, {255, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(engine.SetLowPin(c[0], c[1], c[2]), FT_INVALID_PARAMETER);
        EXPECT_EQ(engine.SetHighPin(c[0], c[1], c[2]), FT_INVALID_PARAMETER);
    }
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(engine.lowPinValue, 0xF2);
    EXPECT_EQ(engine.lowPinDirection, 0x8B);
    EXPECT_EQ(engine.highPinValue, 0);
    EXPECT_EQ(engine.highPinDirection, 0);
}

// A single-pin change updates the cache before it writes, so fa, which is f2 with pin 3 set, stays
// there after the failure. The whole-byte calls tested further down work the other way round.
TEST_F(Channel, APinWriteThatFailsOrFallsShortFailsAndKeepsTheNewBitCached) {
    for (const FakeD2xx::WriteFault fault : {FakeD2xx::WriteFault{1, true, 0}, {1, false, 2}}) {
        SCOPED_TRACE(fault.fails ? "fails" : "takes 2 bytes");
        FakedEngine rig;
        rig.openChannel();
        rig.engine.assumeSetUp();
        rig.fake.inject(fault);
        EXPECT_EQ(rig.engine.SetLowPin(3, 1, 1), FT_IO_ERROR);
        EXPECT_EQ(rig.engine.lowPinValue, 0xFA);
        EXPECT_EQ(rig.fake.writes(), Texts{"80 fa 8b"});
    }
}

TEST_F(Channel, HighBytePinsUseTheirOwnCommandAndCache) {
    openChannel();
    EXPECT_EQ(engine.SetHighPin(2, 1, 1), 0);
    EXPECT_EQ(engine.SetHighBytePins(0x55, 0xF0), 0);
    EXPECT_EQ(engine.SetHighPin(0, 0, 1), 0);
    // The cache starts at 0, so pin 2 gives 04 04. The whole-byte write then replaces both bytes,
    // and the last change starts from them: clearing pin 0 turns 55 into 54 and making it an
    // output turns f0 into f1.
    EXPECT_EQ(fake.writes(), (Texts{"82 04 04", "82 55 f0", "82 54 f1"}));
    EXPECT_EQ(engine.lowPinValue, 0);
    EXPECT_EQ(engine.lowPinDirection, 0);
}

TEST_F(Channel, WholeBytePinWritesCacheOnlyWhatTheChannelTook) {
    struct Case {
        const char* what;
        bool fails;
        FT_DWORD accepted;
        int result;
    };
    const Case cases[] = {
        {"taken", false, 3, 0},
        {"failed", true, 0, FT_IO_ERROR},
        {"2 of 3 bytes", false, 2, FT_IO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakedEngine rig;
        // The channel is opened without assumeSetUp, so the cached pins begin at 0 and a value
        // left uncached shows as 0.
        rig.openChannel();
        rig.fake.inject({1, c.fails, c.accepted});
        RecordingEngine& pins = rig.engine;
        EXPECT_EQ(pins.SetLowBytePins(0x12, 0x34), c.result);
        const bool cached = c.result == 0;
        // After a failed one the channel takes nothing more.
        EXPECT_EQ(pins.SetHighBytePins(0x56, 0x78), cached ? 0 : cd2xx::STREAM_OUT_OF_STEP);
        // The refused high-byte write isn't in the list, because it is turned away before it
        // reaches the library.
        EXPECT_EQ(rig.fake.writes(), cached ? (Texts{"80 12 34", "82 56 78"}) : Texts{"80 12 34"});
        EXPECT_EQ(pins.lowPinValue, cached ? 0x12 : 0);
        EXPECT_EQ(pins.lowPinDirection, cached ? 0x34 : 0);
        EXPECT_EQ(pins.highPinValue, cached ? 0x56 : 0);
        EXPECT_EQ(pins.highPinDirection, cached ? 0x78 : 0);
    }
}

// The fault strikes the second byte, so the first shows that a good write returns 0 and logs
// nothing. A write the library calls successful but that takes no byte is still an error, with a
// message of its own.
TEST_F(Channel, WriteByteReportsAFailedAndAShortWrite) {
    const struct {
        FakeD2xx::WriteFault fault;
        int result;
        const char* line;
    } cases[] = {
        {{2, true, 0}, FT_IO_ERROR, "Error : Call to FT_Write failed.."},
        {{2, false, 0}, FT_IO_ERROR, "Error : All bytes not written.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FakedEngine rig;
        rig.openChannel();
        rig.fake.inject(c.fault);
        EXPECT_EQ(rig.engine.WriteByte(0xAB), 0);
        EXPECT_EQ(rig.engine.WriteByte(0xCD), c.result);
        EXPECT_EQ(rig.fake.writes(), (Texts{"ab", "cd"}));
        EXPECT_EQ(rig.engine.log, Texts{c.line});
    }
}

// A write that failed or fell short leaves the MPSSE inside a command, taking whatever comes next
// for its own: the channel takes nothing more until InitMPSSE has set it up again, while another
// held channel goes on.
TEST_F(Channel, AChannelOutOfStepTakesNoBytesUntilItIsSetUpAgain) {
    // A failed write, one that takes nothing and one that takes two of three bytes all leave the
    // channel out of step.
    const FakeD2xx::WriteFault faults[] = {{1, true, 0}, {1, false, 0}, {1, false, 2}};
    for (const FakeD2xx::WriteFault& fault : faults) {
        SCOPED_TRACE(testing::Message() << "fails " << fault.fails << ", takes " << fault.accepted);
        FakedEngine rig;
        // Channel 1 is opened first so that channel 0, opened next, is the current one when the
        // fault strikes.
        ASSERT_EQ(rig.engine.OpenDevice(1), 0);
        rig.openChannel();
        rig.fake.inject(fault);
        std::uint8_t bytes[3] = {0x11, 0x02, 0x00};
        std::uint32_t written = 0;
        // WriteData passes a short write on as success and leaves it to the caller to compare the
        // count; only the next write is refused.
        EXPECT_EQ(rig.engine.WriteData(bytes, 3, &written), fault.fails ? int{FT_IO_ERROR} : 0);
        EXPECT_EQ(rig.engine.WriteData(bytes, 3, &written), cd2xx::STREAM_OUT_OF_STEP);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(rig.engine.SetLowPin(3, 1, 1), cd2xx::STREAM_OUT_OF_STEP);

        // The mark belongs to the channel and not to the engine: channel 1 still takes bytes, and
        // going back to channel 0 does not lift its mark.
        ASSERT_EQ(rig.engine.OpenDevice(1), 0);
        EXPECT_EQ(rig.engine.WriteData(bytes, 3, &written), 0);
        ASSERT_EQ(rig.engine.OpenDevice(0), 0);
        // A setup that breaks off partway leaves the channel refused; only one that runs to its
        // end lifts the mark.
        rig.fake.failCall("FT_SetBitMode", 1, FT_IO_ERROR);
        EXPECT_EQ(rig.engine.InitMPSSE(), FT_IO_ERROR);
        EXPECT_EQ(rig.engine.WriteData(bytes, 3, &written), cd2xx::STREAM_OUT_OF_STEP);
        EXPECT_EQ(rig.engine.InitMPSSE(), 0);
        EXPECT_EQ(rig.engine.WriteData(bytes, 3, &written), 0);
        // Three writes reached the library: the faulty one, the one on channel 1 and the one after
        // the complete setup. The refused ones left no trace.
        EXPECT_EQ(rig.fake.writes(), (Texts{"11 02 00", "11 02 00", "11 02 00"}));
    }
}

TEST_F(Channel, ReadDataWaitsUntilTheBytesAreQueuedThenReadsThemAtOnce) {
    openChannel();
    fake.input = {7, 8, 9};
    // Three queries show nothing and the fourth shows all three bytes, which are then fetched by
    // one read instead of piecemeal.
    fake.queriesBeforeAnswerShows = 3;
    std::uint8_t buffer[3] = {};
    std::uint32_t got = 0;
    EXPECT_EQ(engine.ReadData(buffer, 3, &got), 0);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(buffer[2], 9);
    EXPECT_EQ(fake.texts(), (Texts{"FT_GetQueueStatus", "FT_GetQueueStatus", "FT_GetQueueStatus",
                                   "FT_GetQueueStatus", "FT_Read(3)"}));
}

TEST_F(Channel, ReadDataOfNothingEndsAtTheFirstQuery) {
    openChannel();
    // Starting from 5 shows that the count is written even when nothing is asked for. A null
    // buffer is accepted with length 0.
    std::uint32_t got = 5;
    EXPECT_EQ(engine.ReadData(nullptr, 0, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(fake.texts(), (Texts{"FT_GetQueueStatus", "FT_Read(0)"}));
}

// A failing query ends the waiting but isn't reported: the read is made for the full count and its
// status is the one returned.
TEST_F(Channel, ReadDataStillReadsWhenTheQueryFailsAndGivesTheReadStatus) {
    openChannel();
    fake.input = {1};
    fake.failCall("FT_GetQueueStatus", 1, FT_IO_ERROR);
    fake.failCall("FT_Read", 1, FT_DEVICE_NOT_FOUND);
    std::uint8_t byte = 0;
    std::uint32_t got = 0;
    EXPECT_EQ(engine.ReadData(&byte, 1, &got), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(fake.texts(), (Texts{"FT_GetQueueStatus", "FT_Read(1)"}));
}

TEST_F(Channel, ReadDataGivesUpOnBytesThatNeverComeWithoutReading) {
    openChannel();
    engine.readDataTimeLimit = std::chrono::milliseconds(30);
    // Two of the three bytes are there. The time-out must not hand them over or take them out of
    // the queue, and it sets the count back from 9 to 0.
    fake.input = {1, 2};
    std::uint8_t buffer[3] = {};
    std::uint32_t got = 9;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.ReadData(buffer, 3, &got), cd2xx::TIMED_OUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, engine.readDataTimeLimit);
    // The upper bound is loose on purpose-built limits of 30 ms, so that a busy machine doesn't
    // fail the test.
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_EQ(got, 0u);
    for (const std::string& text : fake.texts())
        ASSERT_EQ(text, "FT_GetQueueStatus");
    EXPECT_EQ(fake.input.size(), 2u);
}

TEST_F(Channel, ReadDataSleepsBetweenQueriesOnceTheBytesAreNotThere) {
    openChannel();
    engine.readDataTimeLimit = std::chrono::milliseconds(50);
    std::uint8_t byte = 0;
    std::uint32_t got = 0;
    EXPECT_EQ(engine.ReadData(&byte, 1, &got), cd2xx::TIMED_OUT);
    // A query every 50 us at the most; a loop without pauses makes hundreds of thousands.
    EXPECT_LE(fake.calls.size(), 1001u);

    // A time-out doesn't put the channel out of step: the next read works, and with the byte
    // already queued it needs just one query and no pause.
    fake.forget();
    fake.input = {7};
    EXPECT_EQ(engine.ReadData(&byte, 1, &got), 0);
    EXPECT_EQ(fake.texts(), (Texts{"FT_GetQueueStatus", "FT_Read(1)"}));
}

// A library that takes the event but never signals it, as FTDI's may in MPSSE mode: each wait
// ends at its bound with the bytes there, and after a few such waits the channel is polled.
TEST_F(Channel, ReadDataPollsAChannelWhoseLibraryNeverSignalsTheEvent) {
    // Has to be set before the channel is opened, since opening is when the engine finds out
    // whether the library takes the event.
    fake.takesEventNotification = true;
    openChannel();
    ASSERT_TRUE(engine.heldChannels.at(0).signalsReceive);
    std::uint8_t byte = 0;
    std::uint32_t got = 0;
    // In each round the first query finds nothing, the wait runs out unsignalled and the second
    // query finds the byte, which counts as one missed signal. The flag must still be set at the
    // start of the last round and be cleared only after it.
    for (int read = 1; read <= cd2xx::MISSED_SIGNALS_BEFORE_POLLING; ++read) {
        EXPECT_TRUE(engine.heldChannels.at(0).signalsReceive) << read;
        fake.forget();
        fake.input = {7};
        fake.queriesBeforeAnswerShows = 1;
        EXPECT_EQ(engine.ReadData(&byte, 1, &got), 0);
        EXPECT_EQ(fake.texts(), (Texts{"FT_GetQueueStatus", "FT_GetQueueStatus", "FT_Read(1)"}));
    }
    EXPECT_FALSE(engine.heldChannels.at(0).signalsReceive);

    // A library without the event is polled from the start.
    engine.CloseDevice();
    fake.takesEventNotification = false;
    openChannel();
    EXPECT_FALSE(engine.heldChannels.at(0).signalsReceive);
}

TEST_F(Channel, ClearReadBufferDropsExactlyWhatIsQueued) {
    openChannel();
    engine.ClearReadBuffer();
    EXPECT_EQ(fake.texts(), Texts{"FT_GetQueueStatus"});

    fake.forget();
    fake.input.assign(10, 0xEE);
    engine.ClearReadBuffer();
    EXPECT_EQ(fake.texts(), (Texts{"FT_GetQueueStatus", "FT_Read(10)"}));

    // Only the empty queue is checked for this large amount, not how many reads it took.
    fake.input.assign(100000, 0xEE);
    engine.ClearReadBuffer();
    EXPECT_TRUE(fake.input.empty());

    fake.forget();
    fake.input.assign(4, 0xEE);
    // The count of calls goes on across forget, and each of the three clears above made one query,
    // so this clear makes the fourth. Adding a clear before it means raising this number. After a
    // failed query nothing is read, although four bytes are queued.
    fake.failCall("FT_GetQueueStatus", 4, FT_IO_ERROR);
    engine.ClearReadBuffer();
    EXPECT_EQ(fake.texts(), Texts{"FT_GetQueueStatus"});
}

TEST_F(Channel, OpeningAHeldChannelReusesItsHandle) {
    EXPECT_EQ(engine.OpenDevice(1), 0);
    EXPECT_EQ(engine.OpenDevice(1), 0);
    EXPECT_EQ(engine.deviceHandle, FakeD2xx::handleOf(1));
    EXPECT_EQ(fake.texts(), Texts{"FT_Open(1)"});
}

TEST_F(Channel, AnotherChannelIsOpenedBesideTheHeldOneAndCloseDeviceClosesBoth) {
    EXPECT_EQ(engine.OpenDevice(0), 0);
    EXPECT_EQ(engine.OpenDevice(1), 0);
    EXPECT_EQ(engine.deviceHandle, FakeD2xx::handleOf(1));
    // Going back to a held channel only switches the current handle; the list below shows no
    // second FT_Open(0).
    EXPECT_EQ(engine.OpenDevice(0), 0);
    EXPECT_EQ(engine.deviceHandle, FakeD2xx::handleOf(0));
    engine.CloseDevice();
    EXPECT_EQ(engine.deviceHandle, nullptr);
    EXPECT_EQ(fake.texts(), (Texts{"FT_Open(0)", "FT_Open(1)", "FT_Close(0)", "FT_Close(1)"}));

    // Nothing outlives the close: the next run opens afresh.
    fake.forget();
    EXPECT_EQ(engine.OpenDevice(0), 0);
    EXPECT_EQ(fake.texts(), Texts{"FT_Open(0)"});
}

// With no current handle, later operations can't reach channel 0 by mistake when the caller meant
// channel 1. Channel 0 stays held, so CloseDevice still closes it, while the channel that failed
// to open gets no FT_Close.
TEST_F(Channel, AFailedOpenLeavesNoCurrentChannelButKeepsTheHeldOne) {
    EXPECT_EQ(engine.OpenDevice(0), 0);
    fake.failCall("FT_Open", 2, FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(engine.OpenDevice(1), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(engine.deviceHandle, nullptr);
    engine.CloseDevice();
    EXPECT_EQ(fake.texts(), (Texts{"FT_Open(0)", "FT_Open(1)", "FT_Close(0)"}));
}

TEST_F(Channel, CloseDeviceWithNothingOpenCallsNothing) {
    engine.CloseDevice();
    EXPECT_TRUE(fake.calls.empty());
}

TEST(ChannelLifetime, DestructionClosesEveryHeldChannel) {
    // The fake is declared before the engine and so outlives it, which matters because the
    // engine's destructor calls into it. The engine sits in a unique_ptr so that it can be
    // destroyed while the calls can still be read.
    FakeD2xx fake;
    auto engine = std::make_unique<RecordingEngine>();
    fake.install(*engine);
    engine->OpenDevice(0);
    engine->OpenDevice(2);
    fake.forget();
    engine.reset();
    EXPECT_EQ(fake.texts(), (Texts{"FT_Close(0)", "FT_Close(2)"}));
}

// No fake is installed, so the engine has no library functions to call. ClearReadBuffer and
// CloseDevice have no status to give and must simply return. The one log line comes from
// InitMPSSE, which stops at its first step.
TEST(UnboundLibrary, ChannelOperationsRefuseInsteadOfCallingAnEmptySlot) {
    RecordingEngine engine;
    std::uint8_t byte = 0;
    std::uint32_t count = 0;
    EXPECT_EQ(engine.OpenDevice(0), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(engine.InitMPSSE(), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(engine.InitSPI(), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(engine.SetLowPin(3, 0, 1), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(engine.WriteData(&byte, 1, &count), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(engine.ReadData(&byte, 1, &count), FT_DEVICE_NOT_OPENED);
    engine.ClearReadBuffer();
    engine.CloseDevice();
    EXPECT_EQ(engine.log, Texts{"Error : FT_ResetDevice failed.."});
}
