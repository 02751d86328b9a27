// The records library on SQLite files and on a PostgreSQL server of the test's own.
#include "postgres_server.h"
#include "record_text.h"
#include "recorder.h"
#include "run_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using records::RunRecord;

// Quotes, semicolons and SQL of its own: a serial that pasting into a statement would break.
const std::string HOSTILE_SERIAL = "TK'10\"42; DROP TABLE tavikflash_runs; --";

RunRecord sampleRun(const std::string& serial, const std::string& startedAt) {
    RunRecord run;
    run.runId = records::newRunId();
    run.station = "station-1";
    run.toolVersion = "2.0.0";
    run.startedAt = startedAt;
    run.endedAt = startedAt;
    run.command = "program";
    run.serial = serial;
    run.channel = "A";
    run.flash = "Micron N25Q128 (0x20 0xBA 0x18)";
    run.imageName = "design, final \"v2\".bit";
    run.imageSize = 3825788;
    run.imageSha256 = std::string(64, 'a');
    run.imageOffset = 0x10000;
    run.protocol = "batched";
    run.spiClockMegahertz = 7.5;
    run.sectorsErased = 59;
    run.sectorsProgrammed = 60;
    run.sectorsUnchanged = 4;
    run.result = "done";
    run.exitStatus = 0;
    run.reason = "";
    return run;
}

class TemporaryFolder {
  public:
    TemporaryFolder() {
        char name[] = "/tmp/tavikflash-records-XXXXXX";
        path = mkdtemp(name);
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path); }
    std::string path;
};

std::vector<RunRecord> listed(records::Store& store, const records::Filter& filter = {}) {
    std::vector<RunRecord> runs;
    std::string error;
    EXPECT_TRUE(store.list(filter, runs, error)) << error;
    return runs;
}

// The same checks on either store: every field kept exactly, a run id kept once, the filters.
void checkStore(records::Store& store) {
    std::string error;
    const RunRecord hostile = sampleRun(HOSTILE_SERIAL, "2026-12-17T10:00:00.000Z");
    RunRecord failed = sampleRun("TK1043", "2026-12-18T09:30:00.250Z");
    failed.result = "failed";
    failed.exitStatus = 4;
    failed.reason = "module unplugged: FT_IO_ERROR";
    ASSERT_TRUE(store.add(hostile, error)) << error;
    ASSERT_TRUE(store.add(failed, error)) << error;
    ASSERT_TRUE(store.add(hostile, error)) << error; // sent again: still one

    const std::vector<RunRecord> all = listed(store);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], hostile);
    EXPECT_EQ(all[1], failed);
    EXPECT_EQ(all[0].serial, HOSTILE_SERIAL);

    const std::vector<RunRecord> bySerial = listed(store, {HOSTILE_SERIAL, ""});
    ASSERT_EQ(bySerial.size(), 1u);
    EXPECT_EQ(bySerial[0].runId, hostile.runId);
    EXPECT_TRUE(listed(store, {"TK'10", ""}).empty()); // the serial is matched whole
    const std::vector<RunRecord> since = listed(store, {"", "2026-12-18"});
    ASSERT_EQ(since.size(), 1u);
    EXPECT_EQ(since[0].runId, failed.runId);
    EXPECT_EQ(listed(store, {"TK1043", "2026-12-18T09:30:01"}).size(), 0u);
}

// Writers that are processes of their own, as stations are, each opening the store and adding
// its records ("W0", "W1", ... as serials) while the others do.
void writeFromProcesses(int writers, int each,
                        const std::function<std::unique_ptr<records::Store>(std::string&)>& open) {
    std::vector<pid_t> children;
    for (int writer = 0; writer < writers; ++writer) {
        const pid_t child = fork();
        if (child == 0) {
            std::string error;
            const auto store = open(error);
            bool all = store != nullptr;
            for (int i = 0; all && i < each; ++i)
                all = store->add(sampleRun("W" + std::to_string(writer), records::utcNow()), error);
            if (!all)
                std::fprintf(stderr, "writer %d: %s\n", writer, error.c_str());
            _exit(all ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST(SqliteStore, KeepsEveryFieldAndEachRunOnce) {
    TemporaryFolder folder;
    std::string error;
    const std::string path = folder.path + "/runs.sqlite";
    {
        const auto store = records::openSqlite(path, error);
        ASSERT_NE(store, nullptr) << error;
        checkStore(*store);
    }
    const auto reopened = records::openSqlite(path, error); // the schema made once is taken
    ASSERT_NE(reopened, nullptr) << error;
    EXPECT_EQ(listed(*reopened).size(), 2u);
}

TEST(SqliteStore, RefusesAFileOfALaterSchemaAndOneThatIsNoDatabase) {
    TemporaryFolder folder;
    std::string error;
    const std::string later = folder.path + "/later.sqlite";
    ASSERT_NE(records::openSqlite(later, error), nullptr) << error;
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(later.c_str(), &database), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(database, "UPDATE tavikflash_schema SET version = 99", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(database);
    error.clear();
    EXPECT_EQ(records::openSqlite(later, error), nullptr);
    EXPECT_NE(error.find("schema 99"), std::string::npos) << error;

    const std::string text = folder.path + "/notes.txt";
    std::FILE* file = std::fopen(text.c_str(), "w");
    std::fputs("not a database, only text long enough to have a header's worth of bytes\n", file);
    std::fclose(file);
    error.clear();
    EXPECT_EQ(records::openSqlite(text, error), nullptr);
    EXPECT_FALSE(error.empty());
}

// Stations on one machine: write-ahead logging and the busy time-out make them take turns.
TEST(SqliteStore, SeveralProcessesWriteAtOnce) {
    TemporaryFolder folder;
    const std::string path = folder.path + "/runs.sqlite";
    constexpr int WRITERS = 4, EACH = 40;
    writeFromProcesses(WRITERS, EACH,
                       [&](std::string& error) { return records::openSqlite(path, error); });
    std::string error;
    const auto store = records::openSqlite(path, error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(listed(*store).size(), std::size_t{WRITERS * EACH});
    EXPECT_EQ(listed(*store, {"W2", ""}).size(), std::size_t{EACH});
}

class PostgresTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.problem();
        setenv("TAVIKFLASH_UNSENT_DIR", unsent.path.c_str(), 1);
    }

    std::unique_ptr<records::Store> open() {
        std::string error;
        auto store = records::openPostgres(server.address(), error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }

    PostgresServer server;
    TemporaryFolder unsent;
};

TEST_F(PostgresTest, KeepsEveryFieldAndEachRunOnce) {
    const auto store = open();
    ASSERT_NE(store, nullptr);
    checkStore(*store);
}

// Two stations starting at once on a fresh server: one makes the schema, neither fails, and
// every record of both is there.
TEST_F(PostgresTest, TwoWritersAtOnceOnAFreshServer) {
    constexpr int EACH = 30;
    writeFromProcesses(2, EACH, [&](std::string& error) {
        return records::openPostgres(server.address(), error);
    });
    const auto store = open();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(listed(*store).size(), std::size_t{2 * EACH});
}

// The server down when a run ends: the record waits in the local file, is sent once the server is
// back, and only once however often the sending is repeated or was cut short.
TEST_F(PostgresTest, ARecordTheServerCouldNotTakeWaitsLocallyAndIsSentOnce) {
    const RunRecord early = sampleRun(HOSTILE_SERIAL, "2026-12-17T10:00:00.000Z");
    const RunRecord late = sampleRun("TK1044", "2026-12-17T10:05:00.000Z");
    server.stop();
    records::Recorder recorder(server.address());
    const records::Kept kept = recorder.keep(early);
    EXPECT_EQ(kept.where, records::Kept::Where::KeptLocally) << kept.message;
    EXPECT_NE(kept.message.find("records sync"), std::string::npos) << kept.message;
    EXPECT_FALSE(records::sendUnsent(server.address()).reached);

    ASSERT_TRUE(server.start()) << server.problem();
    const records::SyncResult sent = records::sendUnsent(server.address());
    EXPECT_TRUE(sent.reached) << sent.error;
    EXPECT_EQ(sent.sent, 1u);
    EXPECT_EQ(sent.left, 0u);
    EXPECT_EQ(records::sendUnsent(server.address()).sent, 0u);

    // A sending cut short after the server took the record but before the local copy went.
    std::string error;
    const auto local = records::openSqlite(records::unsentPath(server.address()), error);
    ASSERT_NE(local, nullptr) << error;
    ASSERT_TRUE(local->add(early, error)) << error;
    EXPECT_EQ(records::sendUnsent(server.address()).sent, 1u);
    EXPECT_TRUE(listed(*local).empty());

    const auto store = open();
    ASSERT_NE(store, nullptr);
    const std::vector<RunRecord> runs = listed(*store);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], early);

    // A recorder whose server is back sends what waited along with its own record.
    server.stop();
    EXPECT_EQ(recorder.keep(late).where, records::Kept::Where::KeptLocally);
    ASSERT_TRUE(server.start()) << server.problem();
    const RunRecord next = sampleRun("TK1045", "2026-12-17T10:10:00.000Z");
    EXPECT_EQ(recorder.keep(next).where, records::Kept::Where::Stored);
    EXPECT_EQ(listed(*open()).size(), 3u);
    EXPECT_TRUE(listed(*local).empty());
}

TEST(Recorder, AFileThatCannotBeWrittenLosesTheRecordAndSaysSo) {
    records::Recorder recorder("/proc/no-such-folder/runs.sqlite");
    const records::Kept kept = recorder.keep(sampleRun("TK1", records::utcNow()));
    EXPECT_EQ(kept.where, records::Kept::Where::Lost);
    EXPECT_NE(kept.message.find("lost"), std::string::npos) << kept.message;
}

TEST(RecordQueue, KeepsEverythingPushedFromSeveralThreadsBeforeItEnds) {
    TemporaryFolder folder;
    const std::string path = folder.path + "/runs.sqlite";
    std::size_t reports = 0;
    {
        records::RecordQueue queue(path, [&](const records::Kept&) { ++reports; });
        std::vector<std::thread> runs;
        for (int thread = 0; thread < 4; ++thread)
            runs.emplace_back([&queue, thread] {
                for (int i = 0; i < 10; ++i)
                    queue.push(sampleRun("Q" + std::to_string(thread), records::utcNow()));
            });
        for (std::thread& run : runs)
            run.join();
    }
    EXPECT_EQ(reports, 0u);
    std::string error;
    const auto store = records::openSqlite(path, error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(listed(*store).size(), 40u);
}

TEST(RecordText, CsvQuotesWhatNeedsItAndJsonKeepsTheTextExactly) {
    RunRecord run = sampleRun(HOSTILE_SERIAL, "2026-12-17T10:00:00.000Z");
    run.reason = "line one\nline two";
    const std::string csv = records::asCsv({run});
    EXPECT_EQ(csv.rfind("run_id,station,", 0), 0u) << csv;
    EXPECT_NE(csv.find(",\"TK'10\"\"42; DROP TABLE tavikflash_runs; --\","), std::string::npos)
        << "a field with a quote but no comma is quoted all the same: " << csv;
    EXPECT_NE(csv.find(",\"design, final \"\"v2\"\".bit\","), std::string::npos) << csv;
    EXPECT_NE(csv.find(",\"line one\nline two\"\r\n"), std::string::npos) << csv;

    const nlohmann::json parsed = nlohmann::json::parse(records::asJson({run}));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0]["serial"], HOSTILE_SERIAL);
    EXPECT_EQ(parsed[0]["image_offset"], 0x10000);
    EXPECT_EQ(parsed[0]["spi_clock_mhz"], 7.5);
    EXPECT_EQ(parsed[0]["reason"], "line one\nline two");
}

TEST(RecordValues, TimesAreTakenInTheFormsPeopleWriteThem) {
    const struct {
        const char* text;
        const char* normal; // nullptr: refused
    } cases[] = {
        {"2026-12-17", "2026-12-17"},
        {"2026-12-17 13:05", "2026-12-17T13:05"},
        {"2026-12-17T13:05:09Z", "2026-12-17T13:05:09"},
        {"2026-12-17T13:05:09.5", "2026-12-17T13:05:09.5"},
        {"17.12.2026", nullptr},
        {"2026-12-17'; --", nullptr},
        {"", nullptr},
    };
    for (const auto& each : cases) {
        std::string normal;
        EXPECT_EQ(records::normalizeTime(each.text, normal), each.normal != nullptr) << each.text;
        if (each.normal != nullptr) {
            EXPECT_EQ(normal, each.normal) << each.text;
        }
    }
    EXPECT_EQ(records::sha256Hex(reinterpret_cast<const std::uint8_t*>("abc"), 3),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(records::newRunId(), records::newRunId());
    EXPECT_EQ(records::newRunId().size(), 36u);
}

} // namespace
