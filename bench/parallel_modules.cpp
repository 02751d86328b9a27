// Programs 1, 2, 4 and 8 simulated modules at once, one thread and one handle per module, through
// the D2XX entry points alone, and prints the modelled time of the whole beside the slowest and
// fastest module's, with the wall and processor time the simulation took.
#include "d2xx/d2xx_api.h"
#include "ftsim.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#define BENCH_DECLARE(name, parameters) FT_STATUS D2XX_CALL name parameters;
D2XX_ENTRY_POINTS(BENCH_DECLARE)
#undef BENCH_DECLARE
}

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSectors = 2;
// A 64 KiB sector holds 256 pages of 256 bytes, so 2 sectors make 512 pages, or 128 KiB.
constexpr std::uint32_t kPages = kSectors * 256;

// SPI over one channel in MPSSE mode at 30 MHz; false once a call failed.
class Spi {
  public:
    explicit Spi(const std::string& serial) {
        // Flag 1 opens by serial number. The chain stops at the first failed call, and send then
        // writes nothing.
        ok_ = FT_OpenEx(const_cast<char*>(serial.c_str()), 1, &handle_) == FT_OK &&
              FT_SetLatencyTimer(handle_, 1) == FT_OK &&
              FT_SetBitMode(handle_, 0x0B, FT_BITMODE_MPSSE) == FT_OK;
        // The clock is 60 MHz / ((1 + 0) * 2) = 30 MHz; 0x97 and 0x8D turn off adaptive and
        // three-phase clocking.
        send({0x8A, 0x97, 0x8D, 0x86, 0x00, 0x00}); // 60 MHz base, divisor 0
    }
    ~Spi() { FT_Close(handle_); }
    bool ok() const { return ok_; }

    // One chip-select transaction: sends out, then clocks in the requested bytes. out must not be
    // empty and neither count may exceed 65536, because the 16-bit length fields hold the count
    // minus one. After a failure the answer keeps its full size, so callers can index it but must
    // check ok().
    Bytes frame(const Bytes& out, std::uint32_t in) {
        const std::uint32_t length = static_cast<std::uint32_t>(out.size()) - 1;
        // 0x80 sets the low pins: value 0x02 pulls chip select (bit 3) low, and direction 0x0B
        // drives clock, data out and chip select. 0x11 then clocks the bytes out.
        Bytes bytes{0x80,
                    0x02,
                    0x0B,
                    0x11,
                    static_cast<std::uint8_t>(length),
                    static_cast<std::uint8_t>(length >> 8)};
        bytes.insert(bytes.end(), out.begin(), out.end());
        if (in > 0) {
            // 0x87 sends the reply to the host at once instead of leaving it to wait for the
            // latency timer.
            bytes.insert(bytes.end(), {0x20, static_cast<std::uint8_t>(in - 1),
                                       static_cast<std::uint8_t>((in - 1) >> 8), 0x87});
        }
        // Raising chip select ends the command; the flash starts an erase or program only on this
        // edge.
        bytes.insert(bytes.end(), {0x80, 0x0A, 0x0B});
        send(bytes);
        Bytes answer(in);
        FT_DWORD queued = 0, got = 0;
        for (int polls = 0; ok_ && in > 0 && queued < in && polls < 10000000; ++polls) {
            ok_ = FT_GetQueueStatus(handle_, &queued) == FT_OK;
        }
        ok_ = ok_ && (in == 0 || FT_Read(handle_, answer.data(), in, &got) == FT_OK);
        return answer;
    }

    void waitWhileBusy() {
        // Bit 0 of the status register stays set while an erase or program runs.
        while (ok_ && (frame({0x05}, 1)[0] & 0x01)) {
        }
    }

    void command(const Bytes& out) {
        // Write enable needs a frame of its own, as it takes effect when chip select rises, and
        // the flash clears it after each erase or program.
        frame({0x06}, 0);
        frame(out, 0);
        waitWhileBusy();
    }

  private:
    // Does nothing after an earlier failure and counts a short write as one, so callers can check
    // ok() once after several steps.
    void send(const Bytes& bytes) {
        FT_DWORD written = 0;
        ok_ = ok_ &&
              FT_Write(handle_, const_cast<std::uint8_t*>(bytes.data()),
                       static_cast<FT_DWORD>(bytes.size()), &written) == FT_OK &&
              written == bytes.size();
    }

    FT_HANDLE handle_ = nullptr;
    bool ok_ = false;
};

// 13 * 256 is a multiple of 256, so without at >> 8 every page would be the same: module 1 gives
// 37 at 0 and 38 at 256.
std::uint8_t patternByte(int module, std::uint32_t at) {
    return static_cast<std::uint8_t>(module * 37 + at * 13 + (at >> 8));
}

// Most significant byte first: page 300 starts at 0x012C00 and gives 01 2C 00.
Bytes address(std::uint32_t at) {
    return {static_cast<std::uint8_t>(at >> 16), static_cast<std::uint8_t>(at >> 8),
            static_cast<std::uint8_t>(at)};
}

// Erases, programs and reads back the module's first sectors; true when it reads its pattern.
bool programModule(int module) {
    Spi spi("BENCH" + std::to_string(module) + "A");
    for (std::uint32_t sector = 0; sector < kSectors && spi.ok(); ++sector) {
        Bytes erase{0xD8};
        const Bytes at = address(sector << 16);
        erase.insert(erase.end(), at.begin(), at.end());
        spi.command(erase);
    }
    for (std::uint32_t page = 0; page < kPages && spi.ok(); ++page) {
        Bytes program{0x02};
        const Bytes at = address(page << 8);
        program.insert(program.end(), at.begin(), at.end());
        for (std::uint32_t column = 0; column < 256; ++column) {
            program.push_back(patternByte(module, page * 256 + column));
        }
        spi.command(program);
    }
    bool same = spi.ok();
    // Each frame reads 64 pages, 16384 bytes, so 512 pages take 8 frames. kPages must stay a
    // multiple of 64, or the last read would compare bytes that were not programmed.
    for (std::uint32_t page = 0; page < kPages && same; page += 64) {
        Bytes read{0x03};
        const Bytes at = address(page << 8);
        read.insert(read.end(), at.begin(), at.end());
        const Bytes back = spi.frame(read, 64 * 256);
        for (std::uint32_t i = 0; i < back.size() && same; ++i) {
            same = back[i] == patternByte(module, page * 256 + i);
        }
    }
    return same && spi.ok();
}

// Sums all threads of the process, the simulation's own work among them.
double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

int main() {
    // Each line as its phase ends, also into a file or a pipe that would otherwise hold them all.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("%u sectors erased, %u pages programmed and read back per module\n", kSectors,
                kPages);
    std::printf("%7s %10s %12s %12s %7s %8s %8s %s\n", "modules", "modeled s", "slowest s",
                "fastest s", "ratio", "wall s", "cpu s", "result");
    double one = 0;
    int failures = 0;
    for (int count : {1, 2, 4, 8}) {
        ftsim_reset();
        ftsim_set_devices(nullptr, 0);
        std::vector<int> indexes;
        for (int module = 1; module <= count; ++module) {
            indexes.push_back(ftsim_add_module(("BENCH" + std::to_string(module)).c_str(), 0));
            if (module == 1) {
                ftsim_add_device("FT232R USB UART");
            }
        }
        const double cpuStart = cpuSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        // char rather than bool, because vector<bool> packs its elements together and the threads
        // write theirs at the same time.
        std::vector<char> good(count, 0);
        std::vector<std::thread> threads;
        for (int module = 1; module <= count; ++module) {
            threads.emplace_back([&good, module] { good[module - 1] = programModule(module); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        const double cpu = cpuSeconds() - cpuStart;
        double slowest = 0, fastest = 1e30;
        for (int index : indexes) {
            ftsim_stats stats{};
            ftsim_get_module_stats(index, &stats);
            slowest = std::max(slowest, static_cast<double>(stats.modeled_ns) / 1e9);
            fastest = std::min(fastest, static_cast<double>(stats.modeled_ns) / 1e9);
        }
        const double whole = static_cast<double>(ftsim_now_ns()) / 1e9;
        // The count of 1 has to come first, since each row divides by its time: 3.0 s against 2.4
        // s prints 1.250.
        one = count == 1 ? whole : one;
        bool allGood = true;
        for (char each : good) {
            allGood = allGood && each;
        }
        failures += allGood ? 0 : 1;
        std::printf("%7d %10.3f %12.3f %12.3f %7.3f %8.2f %8.2f %s\n", count, whole, slowest,
                    fastest, whole / one, wall, cpu,
                    allGood ? "each flash holds its image" : "FAILED");
    }
    std::printf("ratio: the whole's modelled time over one module's alone\n");
    return failures == 0 ? 0 : 1;
}
