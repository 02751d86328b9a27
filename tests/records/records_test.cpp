// The records library on SQLite files and on a PostgreSQL server of the test's own.
#include "postgres_server.h"
#include "record_text.h"
#include "recorder.h"
#include "run_record.h"
#include "scratch_folder.h"
#include "silent_server.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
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
    ASSERT_EQ(store.add(hostile, error), records::Added::Stored) << error;
    ASSERT_EQ(store.add(failed, error), records::Added::Stored) << error;
    // Sent again: still one, and told apart from the first time.
    ASSERT_EQ(store.add(hostile, error), records::Added::AlreadyThere) << error;

    const std::vector<RunRecord> all = listed(store);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], hostile);
    EXPECT_EQ(all[1], failed);
    EXPECT_EQ(all[0].serial, HOSTILE_SERIAL);

    const std::vector<RunRecord> bySerial = listed(store, {HOSTILE_SERIAL, "", ""});
    ASSERT_EQ(bySerial.size(), 1u);
    EXPECT_EQ(bySerial[0].runId, hostile.runId);
    EXPECT_TRUE(listed(store, {"TK'10", "", ""}).empty()); // the serial is matched whole
    EXPECT_EQ(listed(store, {"", "A", ""}).size(), 2u);
    EXPECT_TRUE(listed(store, {"", "B", ""}).empty());
    const std::vector<RunRecord> since = listed(store, {"", "", "2026-12-18"});
    ASSERT_EQ(since.size(), 1u);
    EXPECT_EQ(since[0].runId, failed.runId);
    EXPECT_EQ(listed(store, {"TK1043", "", "2026-12-18T09:30:01"}).size(), 0u);

    // Latin-1 bytes, which PostgreSQL would refuse: kept as the JSON shows them.
    RunRecord latin = sampleRun("FT\xFF", "2026-12-19T08:00:00.000Z");
    latin.imageName = "/images/caf\xE9.bit";
    ASSERT_EQ(store.add(latin, error), records::Added::Stored) << error;
    const std::vector<RunRecord> escaped = listed(store, {"FT\\xFF", "", ""});
    ASSERT_EQ(escaped.size(), 1u);
    EXPECT_EQ(escaped[0].imageName, "/images/caf\\xE9.bit");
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
                all = store->add(sampleRun("W" + std::to_string(writer), records::utcNow()),
                                 error) == records::Added::Stored;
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
    const ScratchFolder folder{"tavikflash-records"};
    std::string error;
    const std::string path = folder.path + "/runs.sqlite";
    {
        const auto store = records::openSqlite(path, error);
        ASSERT_NE(store, nullptr) << error;
        checkStore(*store);
    }
    const auto reopened = records::openSqlite(path, error); // the schema made once is taken
    ASSERT_NE(reopened, nullptr) << error;
    EXPECT_EQ(listed(*reopened).size(), 3u);
}

void sqlite(const std::string& path, const char* sql) {
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(database, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(database);
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Each kind of store that cannot take records is refused when it is opened, before any record.
TEST(SqliteStore, RefusesEveryStoreThatCannotTakeRecords) {
    const ScratchFolder folder{"tavikflash-records"};
    const std::string later = folder.path + "/later.sqlite";
    const std::string text = folder.path + "/notes.txt";
    const std::string readOnly = folder.path + "/read-only.sqlite";
    std::string error;
    ASSERT_NE(records::openSqlite(later, error), nullptr) << error;
    sqlite(later, "UPDATE tavikflash_schema SET version = 99");
    writeText(text, "not a database, only text long enough to have a header's worth of bytes\n");
    ASSERT_NE(records::openSqlite(readOnly, error), nullptr) << error;
    chmod(readOnly.c_str(), 0444);
    const struct {
        std::string path;
        const char* says;
    } cases[] = {
        {later, "schema 99"},
        {text, "not a database"},
        {folder.path, "unable to open"},
        {folder.path + "/no-such-folder/runs.sqlite", "unable to open"},
        // root writes whatever the mode says.
        {geteuid() != 0 ? readOnly : std::string(), "readonly"},
    };
    for (const auto& each : cases) {
        if (each.path.empty())
            continue;
        error.clear();
        EXPECT_EQ(records::openSqlite(each.path, error), nullptr) << each.path;
        EXPECT_NE(error.find(each.says), std::string::npos) << each.path << ": " << error;
    }
}

// A store an earlier tavikflash made takes the columns it lacked, its rows kept.
TEST(SqliteStore, BringsAStoreOfTheFirstSchemaUpToDate) {
    const ScratchFolder folder{"tavikflash-records"};
    const std::string path = folder.path + "/first.sqlite";
    std::string error;
    {
        const auto store = records::openSqlite(path, error);
        ASSERT_NE(store, nullptr) << error;
        ASSERT_EQ(store->add(sampleRun("OLD", "2026-12-17T10:00:00.000Z"), error),
                  records::Added::Stored);
    }
    sqlite(path, "ALTER TABLE tavikflash_runs DROP COLUMN image_base_name; "
                 "UPDATE tavikflash_schema SET version = 1");
    const auto store = records::openSqlite(path, error);
    ASSERT_NE(store, nullptr) << error;
    RunRecord fresh = sampleRun("NEW", "2026-12-17T11:00:00.000Z");
    fresh.imageBaseName = "design.bit";
    ASSERT_EQ(store->add(fresh, error), records::Added::Stored) << error;
    const std::vector<RunRecord> runs = listed(*store);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].serial, "OLD");
    EXPECT_EQ(runs[0].imageBaseName, "");
    EXPECT_EQ(runs[1], fresh);
}

// Stations on one machine: write-ahead logging and the busy time-out make them take turns.
TEST(SqliteStore, SeveralProcessesWriteAtOnce) {
    const ScratchFolder folder{"tavikflash-records"};
    const std::string path = folder.path + "/runs.sqlite";
    constexpr int WRITERS = 4, EACH = 40;
    writeFromProcesses(WRITERS, EACH,
                       [&](std::string& error) { return records::openSqlite(path, error); });
    std::string error;
    const auto store = records::openSqlite(path, error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(listed(*store).size(), std::size_t{WRITERS * EACH});
    EXPECT_EQ(listed(*store, {"W2", "", ""}).size(), std::size_t{EACH});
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
    const ScratchFolder unsent{"tavikflash-unsent"};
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

records::Destination destinationOf(const std::string& address) {
    records::Destination destination;
    std::string error;
    EXPECT_TRUE(records::parseDestination(address, destination, error)) << error;
    return destination;
}

// What the sender says, from its own thread.
class Said {
  public:
    std::function<void(const std::string&)> hear() {
        return [this](const std::string& line) {
            const std::lock_guard<std::mutex> hold(lock);
            lines.push_back(line);
        };
    }
    std::vector<std::string> heard() {
        const std::lock_guard<std::mutex> hold(lock);
        return lines;
    }

  private:
    std::mutex lock;
    std::vector<std::string> lines;
};

// The server down when a run ends: the record waits in the queue, is sent once the server is
// back, and only once however often the sending is repeated or was cut short.
TEST_F(PostgresTest, ARecordWaitsInTheQueueUntilTheServerTakesIt) {
    const records::Destination destination = destinationOf(server.address());
    const RunRecord early = sampleRun(HOSTILE_SERIAL, "2026-12-17T10:00:00.000Z");
    std::string error;
    server.stop();
    {
        Said said;
        records::Recorder recorder(destination, said.hear());
        ASSERT_TRUE(recorder.open(error)) << error;
        ASSERT_TRUE(recorder.keep(early, error)) << error;
        const std::string waiting = recorder.close(std::chrono::seconds(2));
        EXPECT_NE(waiting.find("1 record waits in " + records::queuePath(destination)),
                  std::string::npos)
            << waiting;
    }
    EXPECT_FALSE(records::sendWaiting(destination).reached);

    ASSERT_TRUE(server.start()) << server.problem();
    const records::SyncResult sent = records::sendWaiting(destination);
    EXPECT_TRUE(sent.reached) << sent.error;
    EXPECT_EQ(sent.sent, 1u);
    EXPECT_EQ(sent.left, 0u);
    EXPECT_EQ(records::sendWaiting(destination).sent, 0u);

    // A sending cut short after the server took the record but before the queue let it go.
    const auto queue = records::openSqlite(records::queuePath(destination), error);
    ASSERT_NE(queue, nullptr) << error;
    ASSERT_EQ(queue->add(early, error), records::Added::Stored) << error;
    const records::SyncResult again = records::sendWaiting(destination);
    EXPECT_EQ(again.sent, 0u);
    EXPECT_EQ(again.alreadyThere, 1u);
    EXPECT_TRUE(listed(*queue).empty());
    const std::vector<RunRecord> runs = listed(*open());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], early);

    // With the server there, the sender has the record on it before the recorder is closed.
    Said said;
    records::Recorder recorder(destination, said.hear());
    ASSERT_TRUE(recorder.open(error)) << error;
    ASSERT_TRUE(recorder.keep(sampleRun("TK1045", records::utcNow()), error)) << error;
    EXPECT_EQ(recorder.close(std::chrono::seconds(10)), "");
    EXPECT_EQ(listed(*open()).size(), 2u);
    for (const std::string& line : said.heard())
        ADD_FAILURE() << line;
}

void execute(const std::string& conninfo, const char* sql) {
    PGconn* connection = PQconnectdb(conninfo.c_str());
    PGresult* result = PQexec(connection, sql);
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(connection);
    PQclear(result);
    PQfinish(connection);
}

// A record the server refuses for what it holds (here a rule of the line's database) stays in
// the queue and is named each time; it holds up none of the others.
TEST_F(PostgresTest, ARecordTheServerRefusesStaysAndTheOthersGo) {
    ASSERT_NE(open(), nullptr);
    execute(server.address(), "ALTER TABLE tavikflash_runs ADD CHECK (serial <> 'REFUSED')");
    const records::Destination destination = destinationOf(server.address());
    std::string error;
    const auto queue = records::openSqlite(records::queuePath(destination), error);
    ASSERT_NE(queue, nullptr) << error;
    const RunRecord refused = sampleRun("REFUSED", "2026-12-17T10:01:00.000Z");
    for (const RunRecord& run : {sampleRun("TK1", "2026-12-17T10:00:00.000Z"), refused,
                                 sampleRun("TK2", "2026-12-17T10:02:00.000Z")})
        ASSERT_EQ(queue->add(run, error), records::Added::Stored) << error;
    for (const std::size_t sent : {2u, 0u}) {
        const records::SyncResult sync = records::sendWaiting(destination);
        EXPECT_TRUE(sync.reached) << sync.error;
        EXPECT_EQ(sync.sent, sent);
        EXPECT_EQ(sync.left, 1u);
        ASSERT_EQ(sync.refused.size(), 1u);
        EXPECT_EQ(sync.refused[0].record.runId, refused.runId);
        EXPECT_NE(sync.refused[0].reason.find("check constraint"), std::string::npos)
            << sync.refused[0].reason;
    }
    EXPECT_EQ(listed(*open()).size(), 2u);
}

// Two syncs of one queue at once: each record is sent once and counted once between them.
TEST_F(PostgresTest, TwoSyncsAtOnceCountEachRecordOnce) {
    constexpr std::size_t WAITING = 40;
    ASSERT_NE(open(), nullptr);
    const records::Destination destination = destinationOf(server.address());
    std::string error;
    const auto queue = records::openSqlite(records::queuePath(destination), error);
    ASSERT_NE(queue, nullptr) << error;
    for (std::size_t i = 0; i < WAITING; ++i)
        ASSERT_EQ(queue->add(sampleRun("S" + std::to_string(i), records::utcNow()), error),
                  records::Added::Stored);
    std::vector<pid_t> syncs;
    for (int i = 0; i < 2; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            const records::SyncResult sync = records::sendWaiting(destination);
            _exit(sync.reached && sync.left == 0 ? static_cast<int>(sync.sent) : 255);
        }
        syncs.push_back(child);
    }
    std::size_t sent = 0;
    for (const pid_t child : syncs) {
        int status = -1;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 255);
        sent += static_cast<std::size_t>(WEXITSTATUS(status));
    }
    EXPECT_EQ(sent, WAITING);
    EXPECT_EQ(listed(*open()).size(), WAITING);
    EXPECT_TRUE(listed(*queue).empty());
}

// A server that never answers costs a record nothing and a stop no more than its limit; what
// waits is said, where, and without the password.
TEST(SilentServer, CostsARecordNothingAndAStopItsLimit) {
    const ScratchFolder unsent{"tavikflash-unsent"};
    setenv("TAVIKFLASH_UNSENT_DIR", unsent.path.c_str(), 1);
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    const records::Destination destination = destinationOf(silent.address("s3cr3tPW"));
    Said said;
    records::Recorder recorder(destination, said.hear());
    std::string error;
    ASSERT_TRUE(recorder.open(error)) << error;
    constexpr int RUNS = 3;
    const auto started = std::chrono::steady_clock::now();
    for (int run = 0; run < RUNS; ++run)
        ASSERT_TRUE(recorder.keep(sampleRun("H" + std::to_string(run), records::utcNow()), error));
    // Each on the disk, none waiting for the server (whose connecting alone may take 5 s).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    const auto stopping = std::chrono::steady_clock::now();
    const std::string waiting = recorder.close(std::chrono::milliseconds(1500));
    // Its limit and the count of what waits; the rest is room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(3000));
    EXPECT_NE(waiting.find("3 records wait in " + records::queuePath(destination)),
              std::string::npos)
        << waiting;
    EXPECT_NE(waiting.find("postgresql://qa:***@127.0.0.1:"), std::string::npos) << waiting;
    for (const std::string& line : said.heard())
        EXPECT_EQ(line.find("s3cr3tPW"), std::string::npos) << line;
    EXPECT_EQ(records::queuePath(destination).find("s3cr3tPW"), std::string::npos);
}

// The address as messages show it, and the server it names whatever password it carries.
TEST(Destination, ShowsNoSecretAndNamesTheServerByItsIdentity) {
    const struct {
        const char* given;
        bool server;
        const char* shown;
    } cases[] = {
        {"runs.sqlite", false, "runs.sqlite"},
        {"/var/lib/tavikflash/my runs.sqlite", false, "/var/lib/tavikflash/my runs.sqlite"},
        {"postgresql://qa:s3cr3tPW@127.0.0.1:1/line", true, "postgresql://qa:***@127.0.0.1:1/line"},
        {"postgres://qa@db.example/line?sslmode=require&password=s3cr3tPW", true,
         "postgres://qa:***@db.example/line?sslmode=require"},
        {"postgresql:///postgres?host=/tmp/pg&user=tavik", true,
         "postgresql://tavik@/postgres?host=/tmp/pg"},
        {"host=127.0.0.1 port=1 dbname=line user=qa password='s3 cr3tPW'", true,
         "user=qa password=*** dbname=line host=127.0.0.1 port=1"},
        {"service=line", true, "service=line"},
    };
    for (const auto& each : cases) {
        records::Destination destination;
        std::string error;
        ASSERT_TRUE(records::parseDestination(each.given, destination, error)) << each.given;
        EXPECT_EQ(destination.server, each.server) << each.given;
        EXPECT_EQ(destination.shown, each.shown) << each.given;
        EXPECT_EQ(destination.identity.find("s3"), std::string::npos) << destination.identity;
    }
    const auto queueOf = [](const std::string& address) {
        return records::queuePath(destinationOf(address));
    };
    const std::string line = queueOf("postgresql://qa:WRONGsecret@127.0.0.1:1/line");
    EXPECT_EQ(queueOf("postgresql://qa:right@127.0.0.1:1/line"), line);
    EXPECT_EQ(queueOf("host=127.0.0.1 port=1 dbname=line user=qa password=x"), line);
    EXPECT_NE(queueOf("postgresql://other:right@127.0.0.1:1/line"), line);
    EXPECT_NE(queueOf("postgresql://qa:right@127.0.0.1:2/line"), line);

    records::Destination unreadable;
    std::string error;
    EXPECT_FALSE(records::parseDestination("postgresql://qa:%zzsecret@h/x", unreadable, error));
    EXPECT_EQ(error.find("zzsecret"), std::string::npos) << error;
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
        {"2028-02-29", "2028-02-29"},
        {"2026-12-17 23:59:59", "2026-12-17T23:59:59"},
        {"2026-13-45", nullptr},
        {"2026-02-29", nullptr},
        {"2026-02-30", nullptr},
        {"2100-02-29", nullptr},
        {"2026-12-17 25:61", nullptr},
        {"2026-12-17 23:59:60", nullptr},
        {"2026-00-10", nullptr},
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
