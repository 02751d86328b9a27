/*
 * Loads real files, pipes, sockets and devices through morvatConfig::loadImageFile and checks the
 * result, the logged line, imageLength and the bytes in imageBuffer. Many tests load a good image
 * first, so that a later failure can be seen to leave it alone. Failing or short reads come from
 * read_faults, which is armed for one path before the load and disarmed after it. Memory use is
 * judged by the process's resident pages, and a block that cannot be had is tried in a child
 * process.
 */
#include "byte_pattern.h"
#include "morvatConfig.h"
#include "platform.h"
#include "read_faults.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

class RecordingEngine : public morvatConfig {
  public:
    std::vector<wxString> lines;
    void printLog(const wxString& message) override { lines.push_back(message); }
};

class ImageFile : public ::testing::Test {
  protected:
    const ScratchFolder scratch{"image-file-test"};

    std::string pathOf(const std::string& name) const { return scratch.file(name); }

    std::string fileWith(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const std::string path = pathOf(name);
        FILE* file = std::fopen(path.c_str(), "wb");
        // An empty vector's data() may be null, which is no buffer for fwrite; opening with "wb"
        // has already made the file with length zero.
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
        return path;
    }

    // A sparse file of the given size with a marker byte at each given offset.
    std::string sparseFile(const std::string& name, off_t size,
                           const std::vector<std::pair<off_t, std::uint8_t>>& markers) {
        const std::string path = pathOf(name);
        int descriptor = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        // Growing the empty file leaves a hole that reads as zeros, so even a file larger than the
        // image block is made quickly and, where the file system keeps holes, takes little disk.
        EXPECT_EQ(ftruncate(descriptor, size), 0);
        for (const auto& [offset, value] : markers)
            EXPECT_EQ(pwrite(descriptor, &value, 1, offset), 1);
        ::close(descriptor);
        return path;
    }
};

TEST_F(ImageFile, MissingPathReportsAndKeepsTheEarlierImage) {
    RecordingEngine engine;
    ASSERT_EQ(engine.loadImageFile(fileWith("first.bin", bytePattern(300, 1))), 0);

    EXPECT_EQ(engine.loadImageFile(scratch.file("absent.bin")), ENOENT);
    EXPECT_EQ(engine.lines, std::vector<wxString>{"Unable to open the selected file..."});
    EXPECT_EQ(engine.imageLength, 300u);
}

TEST_F(ImageFile, EmptyFileUnloadsTheImage) {
    RecordingEngine engine;
    ASSERT_EQ(engine.loadImageFile(fileWith("first.bin", bytePattern(300, 1))), 0);

    // An empty file counts as a success by its result, yet a line is logged and the 300 bytes
    // loaded before no longer count.
    EXPECT_EQ(engine.loadImageFile(fileWith("empty.bin", {})), 0);
    EXPECT_EQ(engine.lines, std::vector<wxString>{"Failed to read the selected file..."});
    EXPECT_EQ(engine.imageLength, 0u);
}

TEST_F(ImageFile, PathsThatAreNoRegularFileAreRefusedAtOnceKeepingTheImage) {
    const std::string fifo = pathOf("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = pathOf("socket");
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array; snprintf stays within it and ends the text with a zero.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // Binding is what creates the socket's file at this path; no connection is needed, as only
    // opening the path is tested.
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const struct {
        std::string path;
        int result;
    } cases[] = {
        {fifo, EINVAL},       {"/dev/zero", EINVAL},  {"/dev/null", EINVAL},
        {socketPath, EINVAL}, {scratch.path, EISDIR},
    };
    const auto image = bytePattern(300, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RecordingEngine engine;
        ASSERT_EQ(engine.loadImageFile(fileWith("first.bin", image)), 0);
        // Were the open or a read to wait for a writer, a writer set free after a while shows it.
        auto load = std::async(std::launch::async, [&] { return engine.loadImageFile(c.path); });
        // The load runs on its own thread so that a blocked one shows as a timeout instead of
        // hanging the test. Opening the pipe for writing and closing it again gives a waiting
        // reader its end of file, so that load.get() below can return; O_NONBLOCK keeps this open
        // from waiting in its turn when nobody reads.
        if (load.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            ADD_FAILURE() << "the load is still waiting";
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            ::close(writer);
        }
        EXPECT_EQ(load.get(), c.result);
        EXPECT_EQ(engine.lines, std::vector<wxString>{"Unable to open the selected file..."});
        EXPECT_EQ(engine.imageLength, 300u);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), engine.imageBuffer));
    }
    ::close(listener);
}

TEST_F(ImageFile, AReadFailingPartWayKeepsTheEarlierImageWhole) {
    const std::size_t capacity = morvatConfig::IMAGE_CAPACITY;
    const auto earlier = bytePattern(3 << 20, 1);
    const auto later = bytePattern(2 << 20, 2);
    const std::string earlierPath = fileWith("earlier.bin", earlier);
    const std::string laterPath = fileWith("later.bin", later);
    const struct {
        const char* what;
        // Bytes delivered before the read fails: 0 fails at once, while later.size() - 1 leaves
        // just the last byte undelivered.
        std::size_t failAfter;
    } cases[] = {
        {"at the first byte", 0},
        {"after a byte", 1},
        {"after a megabyte", 1 << 20},
        {"at the last byte", later.size() - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingEngine engine;
        ASSERT_EQ(engine.loadImageFile(earlierPath), 0);
        ASSERT_TRUE(read_faults::arm(laterPath, {c.failAfter, EIO}));
        EXPECT_EQ(engine.loadImageFile(laterPath), EIO);
        // Has to come before the second load below, which reads the same path and must succeed.
        read_faults::disarm();
        EXPECT_EQ(engine.lines, std::vector<wxString>{"Unable to read the selected file..."});
        EXPECT_EQ(engine.imageLength, earlier.size());
        EXPECT_TRUE(std::equal(earlier.begin(), earlier.end(), engine.imageBuffer));

        // The next good file is loaded alone, with nothing of the failed read around it.
        EXPECT_EQ(engine.loadImageFile(laterPath), 0);
        EXPECT_EQ(engine.imageLength, later.size());
        EXPECT_TRUE(std::equal(later.begin(), later.end(), engine.imageBuffer));
        // The earlier image is 3 MiB and this one 2 MiB, so a remnant of the earlier one would lie
        // between 2 and 3 MiB; checking up to 4 MiB covers that range.
        EXPECT_TRUE(std::all_of(engine.imageBuffer + later.size(), engine.imageBuffer + (4 << 20),
                                [](std::uint8_t b) { return b == 0; }));
    }

    // A file longer than the block is never read past the block's end.
    RecordingEngine engine;
    const std::string longer = sparseFile("longer.bin", off_t(capacity) + 1, {{0, 0x44}});
    // The fault lies directly behind the last byte that fits: the block can be filled, but one
    // read more would fail with EIO.
    ASSERT_TRUE(read_faults::arm(longer, {capacity, EIO}));
    EXPECT_EQ(engine.loadImageFile(longer), 0);
    // The result alone would not show a failed read that the loader ignored; the count shows that
    // none was attempted.
    EXPECT_EQ(read_faults::failedReads(), 0);
    read_faults::disarm();
    EXPECT_EQ(engine.imageLength, morvatConfig::IMAGE_CAPACITY);
    EXPECT_EQ(engine.imageBuffer[0], 0x44);
    EXPECT_TRUE(engine.lines.empty());
}

// Resident memory in bytes, from the kernel's count of the process's pages.
std::size_t residentBytes() {
    std::size_t size = 0;
    std::size_t resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    // The second field of statm is the resident size in pages, hence the multiplication by the
    // page size below. If the file cannot be read the test is marked as failed and the count may
    // stay 0.
    if (statm == nullptr || std::fscanf(statm, "%zu %zu", &size, &resident) != 2)
        ADD_FAILURE() << "no /proc/self/statm";
    if (statm != nullptr)
        std::fclose(statm);
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Resident bytes gained since `before`; none when the process gave back more than it took.
std::size_t residentSince(std::size_t before) {
    const std::size_t now = residentBytes();
    // The counts are unsigned, so without the comparison a drop from 10 MiB to 8 MiB would come
    // out as an enormous gain.
    return now > before ? now - before : 0;
}

// What one image costs this build, measured on a block of the test's own read as the engine
// reads: its pages while it holds them, and what stays once they were given back (an
// instrumented build keeps its bookkeeping of the block, AddressSanitizer its shadow).
struct ImageCost {
    std::size_t held;
    std::size_t retained;
};

// The order of the samples gives them their meaning: the first is taken before the block is
// reserved, held while the image's pages are in use, and retained after discardMemory but before
// releaseMemory, while the block is still reserved.
ImageCost costOfAnImage(const std::string& path) {
    const std::size_t capacity = morvatConfig::IMAGE_CAPACITY;
    const std::size_t before = residentBytes();
    void* block = platform::reserveZeroedMemory(capacity);
    EXPECT_NE(block, nullptr);
    platform::InputFile file;
    std::size_t delivered = 0;
    EXPECT_EQ(file.open(path.c_str()), 0);
    EXPECT_EQ(file.read(block, capacity, delivered), 0);
    const std::size_t held = residentSince(before);
    platform::discardMemory(block, capacity);
    const std::size_t retained = residentSince(before);
    platform::releaseMemory(block, capacity);
    return {held, retained};
}

TEST_F(ImageFile, LoadsKeepNoMoreThanOneImageResident) {
    const std::size_t imageSize = 32 << 20;
    const std::string first = fileWith("first.bin", bytePattern(imageSize, 1));
    const std::string second = fileWith("second.bin", bytePattern(imageSize, 2));
    // The engine reads into two blocks in turn: one holds the image, the other was given back.
    const ImageCost cost = costOfAnImage(first);
    RecordingEngine engine;
    // Taken once the engine exists, so that whatever its construction made resident is not charged
    // to the images.
    const std::size_t before = residentBytes();
    ASSERT_EQ(engine.loadImageFile(first), 0);
    ASSERT_EQ(engine.loadImageFile(second), 0);
    // Fails after 16 of 32 MiB, so that a half-read image is among the things that must not stay
    // resident.
    ASSERT_TRUE(read_faults::arm(first, {imageSize / 2, EIO}));
    EXPECT_EQ(engine.loadImageFile(first), EIO);
    read_faults::disarm();
    ASSERT_EQ(engine.loadImageFile(first), 0);
    // The quarter image, 8 MiB, is slack for other allocations. If an image costs 32 MiB held and
    // next to nothing once given back, the limit is a gain of about 40 MiB, which two images kept
    // at 64 MiB would exceed.
    EXPECT_LT(residentBytes(), before + cost.held + cost.retained + imageSize / 4)
        << "an image costs this build " << cost.held << " bytes held, " << cost.retained
        << " once given back";
}

TEST_F(ImageFile, ShorterImageAfterLongerIsLoadedAlone) {
    RecordingEngine engine;
    const auto longer = bytePattern(5000, 3);
    const auto shorter = bytePattern(1000, 99);
    ASSERT_EQ(engine.loadImageFile(fileWith("long.bin", longer)), 0);
    ASSERT_EQ(engine.loadImageFile(fileWith("short.bin", shorter)), 0);

    EXPECT_EQ(engine.imageLength, 1000u);
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), engine.imageBuffer));
    // Bytes 1000 to 4999 belonged to the longer image and must read as zero now, not only lie
    // beyond imageLength.
    EXPECT_TRUE(std::all_of(engine.imageBuffer + 1000, engine.imageBuffer + 5000,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(engine.lines.empty());
}

TEST_F(ImageFile, BlockSizedAndLongerFilesFillTheBlockSilently) {
    const off_t capacity = morvatConfig::IMAGE_CAPACITY;
    for (off_t extra : {off_t{0}, off_t{1}}) {
        RecordingEngine engine;
        const std::string path = sparseFile("big.bin", capacity + extra,
                                            {{0, 0x11}, {capacity - 1, 0x22}, {capacity, 0x33}});
        EXPECT_EQ(engine.loadImageFile(path), 0);
        EXPECT_EQ(engine.imageLength, morvatConfig::IMAGE_CAPACITY) << "extra " << extra;
        EXPECT_EQ(engine.imageBuffer[0], 0x11);
        // The marker in the block's last byte shows that reading went on to the very end; stopping
        // one byte early would miss it.
        EXPECT_EQ(engine.imageBuffer[capacity - 1], 0x22);
        EXPECT_TRUE(engine.lines.empty());
    }
}

TEST_F(ImageFile, ShortReadsAreNotTheEndOfTheFile) {
    // Delivered in pieces, as a slow or networked file system may.
    const auto image = bytePattern(10000, 5);
    const std::string path = fileWith("pieces.bin", image);
    // The failure point stays at the plan's default, which this load must not reach, and 999
    // limits what one read delivers. The 10000 bytes then need at least eleven reads, and a loader
    // that took a short read for the end would stop at 999.
    ASSERT_TRUE(read_faults::arm(path, {read_faults::Plan{}.failAfter, EIO, 999}));
    RecordingEngine engine;
    EXPECT_EQ(engine.loadImageFile(path), 0);
    read_faults::disarm();
    EXPECT_EQ(engine.imageLength, image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), engine.imageBuffer));
}

TEST_F(ImageFile, WithoutUserInterfaceResultsStillComeBack) {
    // The base class itself, with no printLog override to collect the lines: results and image
    // must not depend on one.
    morvatConfig silent;
    EXPECT_EQ(silent.loadImageFile(scratch.file("absent.bin")), ENOENT);
    EXPECT_EQ(silent.loadImageFile(fileWith("one.bin", {0x5A})), 0);
    EXPECT_EQ(silent.imageLength, 1u);
}

#if defined(CODE_UNDER_ADDRESS_SANITIZER)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif

// Runs in a child process: leaves too little address space for the 128 MiB block, then loads.
[[noreturn]] void loadWithoutTheBlock() {
    std::size_t mappedPages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%zu", &mappedPages) != 1)
        std::exit(2);
    std::fclose(statm);
    // What is mapped already plus 32 MiB: with 100 MiB mapped the limit is 132 MiB, which leaves
    // room for small allocations but not for the block. It is set before the engine is
    // constructed, so no block can be obtained earlier.
    const rlim_t allowed = mappedPages * sysconf(_SC_PAGESIZE) + (32u << 20);
    const rlimit limit{allowed, allowed};
    setrlimit(RLIMIT_AS, &limit);

    RecordingEngine engine;
    // The path exists, but with a block it would be refused with a different line, so the message
    // matched by the parent shows that the missing block was the reason.
    const int result = engine.loadImageFile("/dev/null");
    // EXPECT_EXIT matches its pattern against the child's standard error, so the logged line is
    // passed on there.
    if (!engine.lines.empty())
        std::fprintf(stderr, "%s\n", engine.lines.front().utf8_str().data());
    const bool refused = engine.imageBuffer == nullptr && result != 0 && engine.lines.size() == 1 &&
                         engine.imageLength == 0;
    // Status 1 means that the load was not refused as expected; 2, above, that the mapped size
    // could not be read.
    std::exit(refused ? 0 : 1);
}

TEST(ImageBlock, UnobtainableBlockMakesLoadingRefuseWithoutCrashing) {
    if (addressSanitizer)
        GTEST_SKIP() << "the sanitizer needs more address space than the limit leaves";
    // In this style the child runs the test program afresh instead of going on from a bare fork,
    // which matters once other tests have started threads. The address space limit binds the child
    // alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(loadWithoutTheBlock(), ::testing::ExitedWithCode(0),
                "Unable to allocate memory for the image...");
}

} // namespace
