// A build without PostgreSQL's client library: an address that names a server is still told from
// a file name, so that it is refused with the reason rather than taken for an SQLite file.
#include "postgres_client.h"
#include "run_record.h"

namespace records {

bool postgresOptions(const std::string&, std::vector<std::pair<std::string, std::string>>&) {
    return true;
}

Options postgresDefaults() {
    return {};
}

std::unique_ptr<Store> openPostgres(const std::string&, std::string& error, const Patience&) {
    error = "PostgreSQL: this tavikflash was built without PostgreSQL's client library (libpq); "
            "records can go to an SQLite file";
    return nullptr;
}

} // namespace records
