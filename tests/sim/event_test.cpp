// FT_SetEventNotification as FTDI's Linux library has it: the caller's condition variable is
// signalled when received data comes in, so that it can wait without polling.
#include "sim_fixture.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <pthread.h>

namespace {

using namespace std::chrono;

// The structure the caller owns, as FTDI's Linux library documents it.
struct EventHandle {
    pthread_cond_t eCondVar;
    pthread_mutex_t eMutex;
    int iVar;
};

constexpr FT_DWORD kRxChar = 1;

class EventNotification : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&event_.eCondVar, &attributes);
        pthread_condattr_destroy(&attributes);
        pthread_mutex_init(&event_.eMutex, nullptr);
        openMpsse();
        write({0x8A, 0x86, 0x04, 0x00}); // 6 MHz
    }
    void TearDown() override {
        SimTest::TearDown(); // closes the channel, so nothing signals the event any more
        pthread_cond_destroy(&event_.eCondVar);
        pthread_mutex_destroy(&event_.eMutex);
    }

    // Waits for the event with the mutex held; false when the wait timed out.
    bool waitForEvent(milliseconds limit) {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        const auto nanos = deadline.tv_nsec + duration_cast<nanoseconds>(limit).count();
        deadline.tv_sec += static_cast<time_t>(nanos / 1'000'000'000);
        deadline.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
        return pthread_cond_timedwait(&event_.eCondVar, &event_.eMutex, &deadline) != ETIMEDOUT;
    }

    EventHandle event_{};
};

TEST_F(EventNotification, SignalsAsReceivedDataComesIn) {
    ASSERT_EQ(FT_SetEventNotification(handle_, kRxChar, &event_), FT_OK);
    const std::uint64_t start = ftsim_now_ns();
    write(bytesIn(32768) + Bytes{0x87}); // 44 ms of clocking at 6 MHz
    pthread_mutex_lock(&event_.eMutex);
    int signals = 0, timeouts = 0;
    FT_DWORD count = queued();
    while (count < 32768 && timeouts < 3) {
        waitForEvent(milliseconds(500)) ? ++signals : ++timeouts;
        count = queued();
    }
    pthread_mutex_unlock(&event_.eMutex);
    EXPECT_EQ(count, 32768u);
    EXPECT_EQ(timeouts, 0);
    // A wake for each piece the driver hands over, not a poll for each microsecond.
    EXPECT_GE(signals, 1);
    EXPECT_LE(signals, 64);
    // Unpaced, the signals come at once, and the woken caller's clock stands where the data
    // came: the hardware's time, not less.
    EXPECT_GE(ftsim_now_ns() - start, 43'000'000u);
    EXPECT_LT(ftsim_now_ns() - start, 60'000'000u);
}

// Status polls that each wait for their answer on the event, through a sector erase: the modelled
// time is the same at every pace, and the wait as long as the erase.
TEST_F(EventNotification, AWaitModelsTheSameTimeAtEveryPace) {
    ASSERT_EQ(FT_SetEventNotification(handle_, kRxChar, &event_), FT_OK);
    const auto waitedStatus = [&] {
        write(spiFrame({0x05}, 1));
        pthread_mutex_lock(&event_.eMutex);
        int timeouts = 0;
        while (queued() < 1 && timeouts < 3) {
            timeouts += waitForEvent(milliseconds(500)) ? 0 : 1;
        }
        pthread_mutex_unlock(&event_.eMutex);
        return read(1).at(0);
    };
    std::vector<std::uint64_t> erases;
    for (const double pace : {1.0, 20.0, 200.0, 0.0}) {
        ftsim_set_pace(pace);
        writeEnable();
        frame(Bytes{0xD8} + address(0));
        const std::uint64_t start = ftsim_now_ns();
        int polls = 0;
        while ((waitedStatus() & 0x01) != 0 && polls < 100000) {
            ++polls;
        }
        erases.push_back(ftsim_now_ns() - start);
        EXPECT_GT(polls, 100) << "pace " << pace;
    }
    for (const std::uint64_t erase : erases) {
        EXPECT_GE(erase, 700'000'000u);
        EXPECT_NEAR(static_cast<double>(erase), static_cast<double>(erases[0]),
                    0.05 * static_cast<double>(erases[0]));
    }
}

TEST_F(EventNotification, SignalsOnlyWhileAskedTo) {
    EXPECT_EQ(FT_SetEventNotification(handle_, kRxChar, nullptr), FT_INVALID_PARAMETER);
    ASSERT_EQ(FT_SetEventNotification(handle_, kRxChar, &event_), FT_OK);
    ASSERT_EQ(FT_SetEventNotification(handle_, 0, nullptr), FT_OK);
    write(bytesIn(16) + Bytes{0x87});
    pthread_mutex_lock(&event_.eMutex);
    EXPECT_FALSE(waitForEvent(milliseconds(100)));
    pthread_mutex_unlock(&event_.eMutex);
    EXPECT_EQ(queued(), 16u); // the data came all the same

    // Nothing ever comes without a read command: no signal either.
    ASSERT_EQ(FT_SetEventNotification(handle_, kRxChar, &event_), FT_OK);
    read(16);
    pthread_mutex_lock(&event_.eMutex);
    EXPECT_FALSE(waitForEvent(milliseconds(100)));
    pthread_mutex_unlock(&event_.eMutex);
}

} // namespace
