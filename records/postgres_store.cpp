// A PostgreSQL server, through libpq: every value is sent apart from the statement's text
// (PQsendQueryParams). libpq's blocking calls wait as long as the server keeps the connection
// open, and its connect_timeout only bounds each step of a connection that is under way, so the
// connection is driven without blocking: every wait is on the socket with a deadline of its own
// and the caller's giving up, so that a server that accepts and never answers holds up nobody.
#include "connection.h"
#include "run_record.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <poll.h>

namespace records {

namespace {

using Clock = std::chrono::steady_clock;

// A server past its deadlines is left by its own statement and lock time-outs as well.
constexpr const char* SERVER_OPTIONS =
    "-c statement_timeout=15000 -c lock_timeout=15000 -c client_min_messages=warning";
// How often a wait looks at the caller's giving up.
constexpr auto GIVE_UP_CHECK = std::chrono::milliseconds(20);

std::string textOf(const Parameter& parameter) {
    if (parameter.kind == Parameter::Kind::Text)
        return parameter.text;
    if (parameter.kind == Parameter::Kind::Integer)
        return std::to_string(parameter.integer);
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", parameter.real);
    return text;
}

// libpq's message on one line: its line breaks and the indentation after them as one blank.
std::string oneLine(const char* message) {
    std::string text;
    bool broken = false;
    for (const char* c = message != nullptr ? message : ""; *c != '\0'; ++c) {
        broken = broken || *c == '\n';
        if (*c == '\n' || ((*c == ' ' || *c == '\t') && broken))
            continue;
        if (broken && !text.empty())
            text += ' ';
        broken = false;
        text += *c;
    }
    return text;
}

std::string secondsText(std::chrono::milliseconds limit) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(limit.count()) / 1000);
    return text;
}

// The server's own words about a notice ("relation ... already exists, skipping") are not the
// tool's to print.
void ignoreNotice(void*, const char*) {}

// An error the server gave about the record itself, with the connection still good: a data
// exception (class 22) or a broken constraint (class 23).
bool aboutTheContent(const PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return state != nullptr &&
           (std::strncmp(state, "22", 2) == 0 || std::strncmp(state, "23", 2) == 0);
}

class PostgresConnection : public Connection {
  public:
    explicit PostgresConnection(const Patience& patience) : patience(patience) {}
    ~PostgresConnection() override { PQfinish(connection); }

    bool open(const std::string& address, std::string& error) {
        // The address comes last, so that what it says overrides the options here.
        const char* keywords[] = {"options", "application_name", "dbname", nullptr};
        const char* values[] = {SERVER_OPTIONS, "tavikflash", address.c_str(), nullptr};
        connection = PQconnectStartParams(keywords, values, 1);
        if (connection == nullptr || PQstatus(connection) == CONNECTION_BAD)
            return fail(error);
        PQsetNoticeProcessor(connection, ignoreNotice, nullptr);
        const Clock::time_point deadline = Clock::now() + patience.connecting;
        for (PostgresPollingStatusType polling = PGRES_POLLING_WRITING; polling != PGRES_POLLING_OK;
             polling = PQconnectPoll(connection)) {
            if (polling == PGRES_POLLING_FAILED)
                return fail(error);
            if (!waitForSocket(polling == PGRES_POLLING_WRITING, deadline, patience.connecting,
                               "connecting", error))
                return false;
        }
        return PQsetnonblocking(connection, 1) == 0 || fail(error);
    }

    bool execute(const std::string& sql, const std::vector<Parameter>& parameters,
                 std::vector<Row>* rows, std::string& error) override {
        refused = false;
        if (broken) {
            error = "PostgreSQL: the connection was given up";
            return false;
        }
        std::vector<std::string> texts;
        for (const Parameter& parameter : parameters)
            texts.push_back(textOf(parameter));
        std::vector<const char*> values;
        for (const std::string& text : texts)
            values.push_back(text.c_str());
        if (PQsendQueryParams(connection, sql.c_str(), static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0) == 0)
            return fail(error);
        const Clock::time_point deadline = Clock::now() + patience.statement;
        return sent(deadline, error) && answered(deadline, rows, error);
    }

    bool refusedContent() const override { return refused; }

    std::vector<std::string> beginSchemaChange() const override {
        // Two stations starting at once would otherwise race to create the same tables.
        return {"BEGIN", "SELECT pg_advisory_xact_lock(7340121)"};
    }

  private:
    bool sent(Clock::time_point deadline, std::string& error) {
        for (;;) {
            const int flushed = PQflush(connection);
            if (flushed == 0)
                return true;
            if (flushed < 0)
                return fail(error);
            if (!waitForSocket(true, deadline, patience.statement, "sending", error))
                return false;
        }
    }

    // Every result of the statement, the first error among them deciding.
    bool answered(Clock::time_point deadline, std::vector<Row>* rows, std::string& error) {
        bool done = true;
        for (;;) {
            while (PQisBusy(connection) != 0) {
                if (!waitForSocket(false, deadline, patience.statement, "waiting for an answer",
                                   error))
                    return false;
                if (PQconsumeInput(connection) == 0)
                    return fail(error);
            }
            PGresult* result = PQgetResult(connection);
            if (result == nullptr)
                return done;
            const ExecStatusType status = PQresultStatus(result);
            if (done && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
                done = false;
                refused = aboutTheContent(result) && PQstatus(connection) == CONNECTION_OK;
                error = "PostgreSQL: " + oneLine(PQresultErrorMessage(result));
            } else if (done && rows != nullptr) {
                collect(result, *rows);
            }
            PQclear(result);
        }
    }

    // true once the socket is ready; false, the connection given up, when the deadline passed
    // or the caller gave up first.
    bool waitForSocket(bool writing, Clock::time_point deadline, std::chrono::milliseconds limit,
                       const char* doing, std::string& error) {
        pollfd socket{PQsocket(connection), static_cast<short>(writing ? POLLOUT : POLLIN), 0};
        for (;;) {
            if (patience.giveUp != nullptr && patience.giveUp->load())
                return abandon("PostgreSQL: given up " + std::string(doing), error);
            const Clock::time_point now = Clock::now();
            if (now >= deadline)
                return abandon("PostgreSQL: no answer from the server within " +
                                   secondsText(limit) + " (" + doing + ")",
                               error);
            const auto wait = std::min<Clock::duration>(deadline - now, GIVE_UP_CHECK);
            const int ready = ::poll(
                &socket, 1,
                static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1));
            // An error on the socket is libpq's to find and say.
            if (ready > 0 || (ready < 0 && errno != EINTR))
                return true;
        }
    }

    bool abandon(const std::string& why, std::string& error) {
        broken = true;
        error = why;
        return false;
    }

    bool fail(std::string& error) {
        error = "PostgreSQL: " + (connection != nullptr ? oneLine(PQerrorMessage(connection))
                                                        : std::string("out of memory"));
        return false;
    }

    static void collect(PGresult* result, std::vector<Row>& rows) {
        for (int tuple = 0; tuple < PQntuples(result); ++tuple) {
            Row row;
            for (int field = 0; field < PQnfields(result); ++field)
                row.push_back(
                    PQgetisnull(result, tuple, field)
                        ? std::nullopt
                        : std::optional<std::string>(std::string(
                              PQgetvalue(result, tuple, field),
                              static_cast<std::size_t>(PQgetlength(result, tuple, field)))));
            rows.push_back(std::move(row));
        }
    }

    Patience patience;
    PGconn* connection = nullptr;
    bool broken = false;  // a wait gave up in the middle of an exchange
    bool refused = false; // by the last statement, for what it held
};

} // namespace

std::unique_ptr<Store> openPostgres(const std::string& address, std::string& error,
                                    const Patience& patience) {
    auto connection = std::make_unique<PostgresConnection>(patience);
    if (!connection->open(address, error))
        return nullptr;
    return storeOn(std::move(connection), error);
}

} // namespace records
