// A PostgreSQL server, through libpq: every value is sent apart from the statement's text
// (PQexecParams), and every wait is bounded: connecting by connect_timeout, each statement by the
// server's statement_timeout.
#include "connection.h"
#include "run_record.h"

#include <libpq-fe.h>

#include <cstdio>

namespace records {

namespace {

constexpr const char* CONNECT_TIMEOUT_SECONDS = "5";
constexpr const char* SERVER_OPTIONS = "-c statement_timeout=15000 -c lock_timeout=15000";

std::string textOf(const Parameter& parameter) {
    if (parameter.kind == Parameter::Kind::Text)
        return parameter.text;
    if (parameter.kind == Parameter::Kind::Integer)
        return std::to_string(parameter.integer);
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", parameter.real);
    return text;
}

std::string trimmed(const char* message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

class PostgresConnection : public Connection {
  public:
    ~PostgresConnection() override { PQfinish(connection); }

    bool open(const std::string& address, std::string& error) {
        // What the address itself says comes after, and so overrides the bounds here.
        const char* keywords[] = {"connect_timeout", "options", "application_name", "dbname",
                                  nullptr};
        const char* values[] = {CONNECT_TIMEOUT_SECONDS, SERVER_OPTIONS, "tavikflash",
                                address.c_str(), nullptr};
        connection = PQconnectdbParams(keywords, values, 1);
        if (PQstatus(connection) == CONNECTION_OK)
            return true;
        error = "PostgreSQL: " + trimmed(PQerrorMessage(connection));
        return false;
    }

    bool execute(const std::string& sql, const std::vector<Parameter>& parameters,
                 std::vector<Row>* rows, std::string& error) override {
        std::vector<std::string> texts;
        for (const Parameter& parameter : parameters)
            texts.push_back(textOf(parameter));
        std::vector<const char*> values;
        for (const std::string& text : texts)
            values.push_back(text.c_str());
        PGresult* result = PQexecParams(connection, sql.c_str(), static_cast<int>(values.size()),
                                        nullptr, values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(result);
        const bool done = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!done)
            error = "PostgreSQL: " + trimmed(PQresultErrorMessage(result));
        else if (rows != nullptr)
            collect(result, *rows);
        PQclear(result);
        return done;
    }

    std::vector<std::string> beginSchemaChange() const override {
        // Two stations starting at once would otherwise race to create the same tables.
        return {"BEGIN", "SELECT pg_advisory_xact_lock(7340121)"};
    }

  private:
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

    PGconn* connection = nullptr;
};

} // namespace

bool isServerAddress(const std::string& destination) {
    return destination.rfind("postgresql://", 0) == 0 || destination.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Store> openPostgres(const std::string& address, std::string& error) {
    auto connection = std::make_unique<PostgresConnection>();
    if (!connection->open(address, error))
        return nullptr;
    return storeOn(std::move(connection), error);
}

} // namespace records
