#include "morvatConfig.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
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
    std::string folder;

    void SetUp() override {
        char pattern[] = "/tmp/image-file-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        for (const std::string& path : created)
            unlink(path.c_str());
        rmdir(folder.c_str());
    }

    std::string pathOf(const std::string& name) {
        created.push_back(folder + "/" + name);
        return created.back();
    }

    std::string fileWith(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const std::string path = pathOf(name);
        FILE* file = std::fopen(path.c_str(), "wb");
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
        EXPECT_EQ(ftruncate(descriptor, size), 0);
        for (const auto& [offset, value] : markers)
            EXPECT_EQ(pwrite(descriptor, &value, 1, offset), 1);
        ::close(descriptor);
        return path;
    }

  private:
    std::vector<std::string> created;
};

std::vector<std::uint8_t> patterned(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

TEST_F(ImageFile, MissingPathReportsAndKeepsTheEarlierImage) {
    RecordingEngine engine;
    ASSERT_EQ(engine.loadImageFile(fileWith("first.bin", patterned(300, 1))), 0);

    EXPECT_EQ(engine.loadImageFile(folder + "/absent.bin"), ENOENT);
    EXPECT_EQ(engine.lines, std::vector<wxString>{"Unable to open the selected file..."});
    EXPECT_EQ(engine.imageLength, 300u);
}

TEST_F(ImageFile, EmptyFileUnloadsTheImage) {
    RecordingEngine engine;
    ASSERT_EQ(engine.loadImageFile(fileWith("first.bin", patterned(300, 1))), 0);

    EXPECT_EQ(engine.loadImageFile(fileWith("empty.bin", {})), 0);
    EXPECT_EQ(engine.lines, std::vector<wxString>{"Failed to read the selected file..."});
    EXPECT_EQ(engine.imageLength, 0u);
}

TEST_F(ImageFile, UnreadablePathReportsAndKeepsTheLength) {
    RecordingEngine engine;
    ASSERT_EQ(engine.loadImageFile(fileWith("first.bin", patterned(300, 1))), 0);

    // A folder opens for reading on Linux but cannot be read.
    EXPECT_EQ(engine.loadImageFile(folder), EISDIR);
    EXPECT_EQ(engine.lines, std::vector<wxString>{"Unable to read the selected file..."});
    EXPECT_EQ(engine.imageLength, 300u);
}

TEST_F(ImageFile, ShorterImageAfterLongerKeepsTheOldTail) {
    RecordingEngine engine;
    const auto longer = patterned(5000, 3);
    const auto shorter = patterned(1000, 99);
    ASSERT_EQ(engine.loadImageFile(fileWith("long.bin", longer)), 0);
    ASSERT_EQ(engine.loadImageFile(fileWith("short.bin", shorter)), 0);

    EXPECT_EQ(engine.imageLength, 1000u);
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), engine.imageBuffer));
    EXPECT_TRUE(std::equal(longer.begin() + 1000, longer.end(), engine.imageBuffer + 1000));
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
        EXPECT_EQ(engine.imageBuffer[capacity - 1], 0x22);
        EXPECT_TRUE(engine.lines.empty());
    }
}

TEST_F(ImageFile, ShortReadsAreNotTheEndOfTheFile) {
    // A pipe delivers the image in pieces, as a slow or networked file system may.
    const std::string path = pathOf("pipe");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const auto image = patterned(10000, 5);
    std::thread writer([&] {
        int descriptor = ::open(path.c_str(), O_WRONLY);
        for (std::size_t at = 0; at < image.size(); at += 1000) {
            EXPECT_EQ(write(descriptor, image.data() + at, 1000), 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::close(descriptor);
    });
    RecordingEngine engine;
    EXPECT_EQ(engine.loadImageFile(path), 0);
    writer.join();
    EXPECT_EQ(engine.imageLength, image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), engine.imageBuffer));
}

TEST_F(ImageFile, WithoutUserInterfaceResultsStillComeBack) {
    morvatConfig silent;
    EXPECT_EQ(silent.loadImageFile(folder + "/absent.bin"), ENOENT);
    EXPECT_EQ(silent.loadImageFile(fileWith("one.bin", {0x5A})), 0);
    EXPECT_EQ(silent.imageLength, 1u);
}

#if defined(__SANITIZE_ADDRESS__)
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
    const rlim_t allowed = mappedPages * sysconf(_SC_PAGESIZE) + (32u << 20);
    const rlimit limit{allowed, allowed};
    setrlimit(RLIMIT_AS, &limit);

    RecordingEngine engine;
    const int result = engine.loadImageFile("/dev/null");
    if (!engine.lines.empty())
        std::fprintf(stderr, "%s\n", engine.lines.front().utf8_str().data());
    const bool refused = engine.imageBuffer == nullptr && result != 0 && engine.lines.size() == 1 &&
                         engine.imageLength == 0;
    std::exit(refused ? 0 : 1);
}

TEST(ImageBlock, UnobtainableBlockMakesLoadingRefuseWithoutCrashing) {
    if (addressSanitizer)
        GTEST_SKIP() << "the sanitizer needs more address space than the limit leaves";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(loadWithoutTheBlock(), ::testing::ExitedWithCode(0),
                "Unable to allocate memory for the image...");
}

} // namespace
