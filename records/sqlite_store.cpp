// An SQLite file: write-ahead logging so that readers never block the writer, and a busy time-out
// so that several processes on one machine (a station's runs, a second station, a listing) take
// turns at writing instead of failing. Each record is synced to the disk as it is added: it is
// there before its run's result is said, whatever happens to the process or the machine next.
#include "connection.h"
#include "run_record.h"

#include <sqlite3.h>

namespace records {

namespace {

constexpr int BUSY_TIMEOUT_MS = 10000;

class SqliteConnection : public Connection {
  public:
    ~SqliteConnection() override { sqlite3_close(database); }

    bool open(const std::string& path, std::string& error) {
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
        if (sqlite3_open_v2(path.c_str(), &database, flags, nullptr) != SQLITE_OK)
            return fail(path, error);
        sqlite3_busy_timeout(database, BUSY_TIMEOUT_MS);
        std::vector<Row> mode;
        if (!execute("PRAGMA journal_mode=WAL", {}, &mode, error))
            return false;
        return execute("PRAGMA synchronous=FULL", {}, nullptr, error);
    }

    bool execute(const std::string& sql, const std::vector<Parameter>& parameters,
                 std::vector<Row>* rows, std::string& error) override {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            return fail("sqlite", error);
        const bool done = bind(statement, parameters) && step(statement, rows);
        sqlite3_finalize(statement);
        return done || fail("sqlite", error);
    }

    bool refusedContent() const override {
        const int code = sqlite3_errcode(database);
        return code == SQLITE_CONSTRAINT || code == SQLITE_TOOBIG || code == SQLITE_MISMATCH;
    }

    // Taking the write lock also finds a file that can only be read.
    std::vector<std::string> beginSchemaChange() const override { return {"BEGIN IMMEDIATE"}; }

  private:
    bool bind(sqlite3_stmt* statement, const std::vector<Parameter>& parameters) {
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            const Parameter& parameter = parameters[i];
            const int index = static_cast<int>(i) + 1;
            const int bound =
                parameter.kind == Parameter::Kind::Text
                    ? sqlite3_bind_text(statement, index, parameter.text.data(),
                                        static_cast<int>(parameter.text.size()), SQLITE_TRANSIENT)
                : parameter.kind == Parameter::Kind::Integer
                    ? sqlite3_bind_int64(statement, index, parameter.integer)
                    : sqlite3_bind_double(statement, index, parameter.real);
            if (bound != SQLITE_OK)
                return false;
        }
        return true;
    }

    bool step(sqlite3_stmt* statement, std::vector<Row>* rows) {
        for (;;) {
            const int stepped = sqlite3_step(statement);
            if (stepped == SQLITE_DONE)
                return true;
            if (stepped != SQLITE_ROW)
                return false;
            if (rows != nullptr)
                rows->push_back(rowOf(statement));
        }
    }

    static Row rowOf(sqlite3_stmt* statement) {
        Row row;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            const auto* text =
                reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            row.push_back(
                text != nullptr
                    ? std::optional<std::string>(std::string(
                          text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))))
                    : std::nullopt);
        }
        return row;
    }

    bool fail(const std::string& what, std::string& error) const {
        error = what + ": " + (database != nullptr ? sqlite3_errmsg(database) : "out of memory");
        return false;
    }

    sqlite3* database = nullptr;
};

} // namespace

std::unique_ptr<Store> openSqlite(const std::string& path, std::string& error) {
    auto connection = std::make_unique<SqliteConnection>();
    if (!connection->open(path, error))
        return nullptr;
    return storeOn(std::move(connection), error);
}

} // namespace records
