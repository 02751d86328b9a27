// What the one store implementation needs of a database: statements with bound parameters, the
// rows they return as text. SQLite and PostgreSQL each give one; the SQL is the same for both.
#pragma once

#include "run_record.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace records {

// A value bound to a statement's $N: never pasted into its text.
struct Parameter {
    enum class Kind { Text, Integer, Real } kind = Kind::Text;
    std::string text;
    std::int64_t integer = 0;
    double real = 0;
};

using Row = std::vector<std::optional<std::string>>; // an empty optional for NULL

class Connection {
  public:
    virtual ~Connection() = default;
    // rows, when given, receives what the statement returned.
    virtual bool execute(const std::string& sql, const std::vector<Parameter>& parameters,
                         std::vector<Row>* rows, std::string& error) = 0;
    // Whether the last statement failed for what its values held (a store that is still there
    // to take other records), rather than for the store itself.
    virtual bool refusedContent() const = 0;
    // The statements that begin the schema's creation as a transaction no other writer runs at
    // the same time.
    virtual std::vector<std::string> beginSchemaChange() const = 0;
};

struct NamedValue {
    const char* column;
    Parameter value;
};
// The record's columns in the schema's order.
std::vector<NamedValue> namedValues(const RunRecord& record);

std::unique_ptr<Store> storeOn(std::unique_ptr<Connection> connection, std::string& error);

} // namespace records
