// Where `read` puts the flash's bytes: a file gets them all or stays as it was, through a symbolic
// link too; standard output, pipes and devices get them directly; a destination that cannot be
// written is refused before the flash is read.
#include "contains.h"
#include "tool_fixture.h"

#include <iterator>

namespace {

class ReadDestinationTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        contents = bytePattern(300, 1);
        setFlash(contents);
    }

    ToolRun readInto(const std::string& destination) const {
        return tool({"read", destination, "--length", "300"});
    }

    std::size_t entriesInFolder() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                      std::filesystem::directory_iterator()));
    }

    Bytes contents;
};

TEST_F(ReadDestinationTest, ALinkIsWrittenThroughToItsTargetAndStaysALink) {
    writeFile("target.bin", Bytes(10, 0x55));
    std::filesystem::create_symlink("target.bin", path("link.bin"));
    std::filesystem::create_symlink("new.bin", path("dangling.bin"));
    for (const char* name : {"link.bin", "dangling.bin"}) {
        SCOPED_TRACE(name);
        const ToolRun run = readInto(path(name));
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_TRUE(std::filesystem::is_symlink(path(name)));
    }
    EXPECT_EQ(readFile(path("target.bin")), contents);
    EXPECT_EQ(readFile(path("new.bin")), contents);
    // The flash, the two links and their targets: nothing left beside them.
    EXPECT_EQ(entriesInFolder(), 5u);
}

TEST_F(ReadDestinationTest, StandardOutputAndWhatIsNoFileAreWrittenAsTheyAre) {
    // A link to the process's own standard output, as /dev/stdout is: a pipe here.
    std::filesystem::create_symlink("/proc/self/fd/1", path("stdout"));
    const struct {
        std::string destination;
        std::string named;
    } cases[] = {{"-", "standard output"}, {path("stdout"), path("stdout")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        const ToolRun run = readInto(c.destination);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), contents);
        EXPECT_TRUE(contains(run.err, "read 300 bytes into " + c.named)) << run.err;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(path("stdout")));
    EXPECT_FALSE(std::filesystem::exists("-"));
    EXPECT_EQ(readInto("/dev/null").exitStatus, 0);
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

TEST_F(ReadDestinationTest, ADestinationThatCannotBeWrittenIsRefusedBeforeTheFlashIsRead) {
    std::filesystem::create_directory(path("folder"));
    const struct {
        std::string destination;
        const char* says;
    } cases[] = {{path("missing/file.bin"), "missing/file.bin: No such file or directory"},
                 {path("folder"), "folder: Is a directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        const ToolRun run = readInto(c.destination);
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_TRUE(contains(run.err, c.says)) << run.err;
        EXPECT_FALSE(contains(run.err, "read: started")) << run.err;
    }
    EXPECT_EQ(entriesInFolder(), 2u);
}

TEST_F(ReadDestinationTest, ANameAsLongAsTheFileSystemTakesIsWrittenWithNothingLeftBeside) {
    const std::string name(250, 'n');
    writeFile(name, Bytes(10, 0x55));
    const ToolRun run = readInto(path(name));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(readFile(path(name)), contents);
    EXPECT_EQ(entriesInFolder(), 2u);
}

} // namespace
