/*
 * Keeps run records in an SQL table, over whichever Connection it is given. One column table
 * drives the schema, the insert, the select, the comparison and the named values, so a field's
 * place there gives both its parameter number and its index in a result row. storeOn creates or
 * upgrades the tables before it hands a store out; after that add, list and remove each run one
 * statement. Values go out as typed Parameters and come back as text, parsed by the column's kind.
 */
#include "connection.h"
#include "json_writer.h"
#include "run_record.h"

#include <cstdlib>

namespace records {

namespace {

using Kind = Parameter::Kind;

// The columns, in the order every statement lists them.
struct Column {
    const char* name;
    Kind kind;
    // Just the member pointer that matches kind is set and the other two stay null, so kind must
    // be looked at before one is dereferenced.
    std::string RunRecord::*text = nullptr;
    std::int64_t RunRecord::*integer = nullptr;
    double RunRecord::*real = nullptr;
    int since = 1; // the schema version that brought the column
};

Column text(const char* name, std::string RunRecord::*field) {
    return {name, Kind::Text, field};
}
// Marks a column as newer than the first schema: image_base_name carries 2, so upgrade adds it to
// a store at version 1 and leaves one at version 2 alone.
Column added(Column column, int version) {
    column.since = version;
    return column;
}
Column integer(const char* name, std::int64_t RunRecord::*field) {
    return {name, Kind::Integer, nullptr, field};
}
Column real(const char* name, double RunRecord::*field) {
    return {name, Kind::Real, nullptr, nullptr, field};
}

// Statements name their columns, so a new one may go anywhere in this list. It needs added() with
// a new version, and SCHEMA_VERSION raised to match: upgrade returns early when the stored version
// equals it, and older stores would lack the column.
const std::vector<Column>& columns() {
    static const std::vector<Column> all{
        text("run_id", &RunRecord::runId),
        text("station", &RunRecord::station),
        text("tool_version", &RunRecord::toolVersion),
        text("started_at", &RunRecord::startedAt),
        text("ended_at", &RunRecord::endedAt),
        text("command", &RunRecord::command),
        text("serial", &RunRecord::serial),
        text("channel", &RunRecord::channel),
        text("flash", &RunRecord::flash),
        text("image_name", &RunRecord::imageName),
        added(text("image_base_name", &RunRecord::imageBaseName), 2),
        integer("image_size", &RunRecord::imageSize),
        text("image_sha256", &RunRecord::imageSha256),
        integer("image_offset", &RunRecord::imageOffset),
        text("protocol", &RunRecord::protocol),
        real("spi_clock_mhz", &RunRecord::spiClockMegahertz),
        integer("sectors_erased", &RunRecord::sectorsErased),
        integer("sectors_programmed", &RunRecord::sectorsProgrammed),
        integer("sectors_unchanged", &RunRecord::sectorsUnchanged),
        text("result", &RunRecord::result),
        integer("exit_status", &RunRecord::exitStatus),
        text("reason", &RunRecord::reason),
    };
    return all;
}

const char* sqlType(Kind kind) {
    return kind == Kind::Text ? "TEXT" : kind == Kind::Integer ? "BIGINT" : "DOUBLE PRECISION";
}

std::string columnList() {
    std::string list;
    for (const Column& column : columns())
        list += (list.empty() ? "" : ", ") + std::string(column.name);
    return list;
}

std::string createRunsTable() {
    std::string sql = "CREATE TABLE IF NOT EXISTS tavikflash_runs (";
    for (const Column& column : columns()) {
        sql += std::string(column.name) + " " + sqlType(column.kind) + " NOT NULL";
        // Comparing member pointers finds the key column. The insert's ON CONFLICT (run_id)
        // depends on this key.
        sql += column.text == &RunRecord::runId ? " PRIMARY KEY, " : ", ";
    }
    // Cuts the final comma and space, which counts on there being at least one column.
    sql.resize(sql.size() - 2);
    return sql + ")";
}

// A column an earlier schema lacked, its rows given the empty value.
std::string addColumn(const Column& column) {
    return std::string("ALTER TABLE tavikflash_runs ADD COLUMN ") + column.name + " " +
           sqlType(column.kind) + " NOT NULL DEFAULT " + (column.kind == Kind::Text ? "''" : "0");
}

std::string insertStatement() {
    std::string values;
    // Placeholders count from 1: three columns would give "$1, $2, $3", matching the order in
    // which add pushes its parameters.
    for (std::size_t i = 1; i <= columns().size(); ++i)
        values += (i == 1 ? "$" : ", $") + std::to_string(i);
    // The run id decides: a record sent twice is kept once, and the row coming back tells
    // whether this was the time it was stored, so that two senders at once count it once.
    return "INSERT INTO tavikflash_runs (" + columnList() + ") VALUES (" + values +
           ") ON CONFLICT (run_id) DO NOTHING RETURNING run_id";
}

Parameter parameterOf(const Column& column, const RunRecord& record) {
    Parameter parameter;
    parameter.kind = column.kind;
    // The two value fields not chosen keep their defaults, so operator== can compare all three
    // whatever the kind.
    if (column.kind == Kind::Text)
        parameter.text = record.*column.text;
    else if (column.kind == Kind::Integer)
        parameter.integer = record.*column.integer;
    else
        parameter.real = record.*column.real;
    return parameter;
}

Parameter textParameter(const std::string& value) {
    // Relies on Text being the default kind of a Parameter.
    Parameter parameter;
    parameter.text = value;
    return parameter;
}

// The reverse of parameterOf. Empty text parses as 0 in a number column, which is what a NULL read
// by list becomes.
void setColumn(const Column& column, const std::string& value, RunRecord& record) {
    if (column.kind == Kind::Text)
        record.*column.text = value;
    else if (column.kind == Kind::Integer)
        record.*column.integer = std::strtoll(value.c_str(), nullptr, 10);
    else
        record.*column.real = std::strtod(value.c_str(), nullptr);
}

class SqlStore : public Store {
  public:
    explicit SqlStore(std::unique_ptr<Connection> connection) : connection(std::move(connection)) {}

    bool makeSchema(std::string& error) {
        for (const std::string& statement : connection->beginSchemaChange())
            if (!run(statement, error))
                return false;
        const bool made = makeSchemaInTransaction(error);
        // A rollback's own error goes to ignored, so the caller still reads why the schema failed.
        // A rollback that succeeds must not count as success either, hence the final test of made.
        std::string ignored;
        return run(made ? "COMMIT" : "ROLLBACK", made ? error : ignored) && made;
    }

    // Serials and file names come from outside, and PostgreSQL takes UTF-8 only: each store
    // gets a stray byte spelled as the JSON spells it.
    Added add(const RunRecord& record, std::string& error) override {
        std::vector<Parameter> parameters;
        for (const Column& column : columns()) {
            parameters.push_back(parameterOf(column, record));
            parameters.back().text = json_writer::validUtf8(parameters.back().text);
        }
        std::vector<Row> stored;
        // refusedContent speaks of the statement that just failed, so nothing else may run on the
        // connection in between.
        if (!connection->execute(insertStatement(), parameters, &stored, error))
            return connection->refusedContent() ? Added::Refused : Added::Failed;
        return stored.empty() ? Added::AlreadyThere : Added::Stored;
    }

    bool list(const Filter& filter, std::vector<RunRecord>& out, std::string& error) override {
        std::vector<Row> rows;
        // An empty filter value switches its condition off, and $1 is bound once though used
        // twice. started_at is compared as text, so since must be written in the same form. run_id
        // settles the order of runs that started together.
        const std::string sql = "SELECT " + columnList() +
                                " FROM tavikflash_runs WHERE ($1 = '' OR serial = $1) AND "
                                "($2 = '' OR channel = $2) AND ($3 = '' OR started_at >= $3) "
                                "ORDER BY started_at, run_id";
        if (!connection->execute(sql,
                                 {textParameter(filter.serial), textParameter(filter.channel),
                                  textParameter(filter.since)},
                                 &rows, error))
            return false;
        for (const Row& row : rows) {
            RunRecord record;
            for (std::size_t i = 0; i < columns().size() && i < row.size(); ++i)
                setColumn(columns()[i], row[i].value_or(""), record);
            // Rows are appended to what out already holds; a failed query leaves it untouched.
            out.push_back(record);
        }
        return true;
    }

    // Removing an id that is not stored succeeds too.
    bool remove(const std::string& runId, std::string& error) override {
        return connection->execute("DELETE FROM tavikflash_runs WHERE run_id = $1",
                                   {textParameter(runId)}, nullptr, error);
    }

  private:
    bool run(const std::string& sql, std::string& error) {
        return connection->execute(sql, {}, nullptr, error);
    }

    bool makeSchemaInTransaction(std::string& error) {
        std::vector<Row> version;
        if (!run("CREATE TABLE IF NOT EXISTS tavikflash_schema (version INTEGER NOT NULL)",
                 error) ||
            !connection->execute("SELECT MAX(version) FROM tavikflash_schema", {}, &version, error))
            return false;
        // MAX over an empty table still yields one row, holding NULL, so a store just created has
        // no version found.
        const std::optional<std::string> found =
            version.empty() || version[0].empty() ? std::nullopt : version[0][0];
        // Checked before the runs table is touched: with SCHEMA_VERSION at 2, a stored 3 stops
        // here and makeSchema rolls back.
        if (found && std::atoi(found->c_str()) > SCHEMA_VERSION) {
            error = "the records were written by a later tavikflash (schema " + *found +
                    ", this one knows " + std::to_string(SCHEMA_VERSION) + ")";
            return false;
        }
        // A table created here already has every column, so a new store just records its version.
        // An existing table is left as it is by IF NOT EXISTS, and upgrade brings what it lacks.
        return run(createRunsTable(), error) &&
               run("CREATE INDEX IF NOT EXISTS tavikflash_runs_serial ON tavikflash_runs "
                   "(serial, started_at)",
                   error) &&
               (found ? upgrade(std::atoi(found->c_str()), error)
                      : connection->execute("INSERT INTO tavikflash_schema (version) VALUES ($1)",
                                            {ourVersion()}, nullptr, error));
    }

    // The columns later versions brought, added to a store an earlier tavikflash made.
    bool upgrade(int version, std::string& error) {
        if (version == SCHEMA_VERSION)
            return true;
        // A failure part way returns false, and makeSchema's rollback covers the columns added
        // before it.
        for (const Column& column : columns())
            if (column.since > version && !run(addColumn(column), error))
                return false;
        return connection->execute("UPDATE tavikflash_schema SET version = $1", {ourVersion()},
                                   nullptr, error);
    }

    static Parameter ourVersion() {
        Parameter ours;
        ours.kind = Kind::Integer;
        ours.integer = SCHEMA_VERSION;
        return ours;
    }

    std::unique_ptr<Connection> connection;
};

} // namespace

// Sees only fields that have a column. Reals are compared exactly, so a NaN makes a record unequal
// even to itself.
bool RunRecord::operator==(const RunRecord& other) const {
    for (const Column& column : columns()) {
        const Parameter mine = parameterOf(column, *this);
        const Parameter theirs = parameterOf(column, other);
        if (mine.text != theirs.text || mine.integer != theirs.integer || mine.real != theirs.real)
            return false;
    }
    return true;
}

std::vector<NamedValue> namedValues(const RunRecord& record) {
    std::vector<NamedValue> values;
    for (const Column& column : columns())
        values.push_back({column.name, parameterOf(column, record)});
    return values;
}

// Takes over the connection, which is destroyed along with the store when the schema cannot be
// made; error then says why.
std::unique_ptr<Store> storeOn(std::unique_ptr<Connection> connection, std::string& error) {
    auto store = std::make_unique<SqlStore>(std::move(connection));
    if (!store->makeSchema(error))
        return nullptr;
    return store;
}

} // namespace records
