// A recording stand-in for the D2XX library, placed straight into a binding's slots: every call is
// written down as text, and the test scripts what each call gives. The MPSSE side is modelled just
// far enough for the engine: a read command queues as many bytes as it clocks in, taken from
// `answer`.
#pragma once

#include "cd2xx.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

class FakeD2xx {
  public:
    struct Call {
        std::string text; // "FT_Open(1)", "FT_SetTimeouts(0,5000)", "FT_Write 80 f2 8b"
        std::vector<std::uint8_t> bytes; // what an FT_Write was given
        std::chrono::steady_clock::time_point at;
    };

    // Declared before the channel it serves, so that it outlives the channel's closing calls.
    FakeD2xx() : previous(current) { current = this; }
    ~FakeD2xx();

    // Binds every slot of the channel to this fake; entry points the engine has no business
    // calling are recorded as "unexpected <name>".
    void install(cd2xx& channel);
    FakeD2xx(const FakeD2xx&) = delete;
    FakeD2xx& operator=(const FakeD2xx&) = delete;

    std::vector<std::string> texts() const;
    std::vector<std::string> writes() const; // the hex text of every FT_Write
    void forget() { calls.clear(); }

    // The nth call (from 1) of an entry point, and every later one when `andLater`, gives status.
    void failCall(const std::string& entryPoint, int nth, FT_STATUS status, bool andLater = false);
    void acceptOnly(int nthWrite, FT_DWORD accepted); // FT_Write takes fewer bytes
    // What the nth FT_Write gives: FT_IO_ERROR, or only `accepted` bytes taken.
    struct WriteFault {
        int nth;
        bool fails;
        FT_DWORD accepted;
    };
    void inject(const WriteFault& fault);
    void deliverOnly(int nthRead, FT_DWORD delivered); // FT_Read gives fewer bytes

    // The descriptions of the attached devices, one per D2XX position; `listedCount` (when set)
    // is what FT_GetDeviceInfoList writes back as the count.
    void setDevices(const std::vector<std::string>& descriptions);
    std::vector<FT_DEVICE_LIST_INFO_NODE> devices;
    int listedCount = -1;

    std::deque<std::uint8_t> input;       // bytes the channel holds for the host
    std::function<std::uint8_t()> answer; // each byte a read command clocks in; null: none
    void answerFrom(std::vector<std::uint8_t> bytes); // answer these bytes, then zeros
    int queriesBeforeAnswerShows = 0;                 // FT_GetQueueStatus reports 0 that many times
    // FT_SetEventNotification, which moves no data and is not written down, is refused as by a
    // library without it unless this is set; the fake never signals the event either way.
    bool takesEventNotification = false;

    std::vector<Call> calls;

    static FakeD2xx* current;
    static FT_HANDLE handleOf(int deviceNumber);
    static int deviceNumberOf(FT_HANDLE handle);

    // The entry points, as the slots call them.
    FT_STATUS record(const std::string& text, std::vector<std::uint8_t> bytes = {});
    FT_STATUS handleCall(FT_HANDLE handle, const std::string& text,
                         std::vector<std::uint8_t> bytes = {});
    FT_STATUS write(FT_HANDLE handle, const std::uint8_t* data, FT_DWORD count, FT_DWORD* written);
    FT_STATUS read(FT_HANDLE handle, std::uint8_t* buffer, FT_DWORD count, FT_DWORD* got);

  private:
    FakeD2xx* previous; // a fake that serves an outer channel
    struct Failure {
        std::string entryPoint;
        int nth;
        FT_STATUS status;
        bool andLater;
    };
    std::vector<Failure> failures;
    std::map<std::string, int> callCounts;
    std::map<int, FT_DWORD> acceptedOnWrite;
    std::map<int, FT_DWORD> deliveredOnRead;
    int writeCount = 0;
    int readCount = 0;
};

std::string hexBytes(const std::vector<std::uint8_t>& bytes);
