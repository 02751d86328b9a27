// Where --record sends the records: an SQLite file, or a PostgreSQL server named the way libpq
// takes it (a postgresql:// address or a "key=value" string, with PGPASSFILE, ~/.pgpass,
// PGPASSWORD and PGSERVICE filling in what it leaves out). The address as given may hold a
// password: it goes to libpq and nowhere else; messages show it with the password replaced.
#pragma once

#include <string>

namespace records {

struct Destination {
    std::string given; // as typed; may hold a secret
    bool server = false;
    std::string shown; // the file, or the address with its password replaced
    // The server's host, port, database and user as libpq resolves them: what names the
    // records waiting for it, whatever password the address carries.
    std::string identity;
};

// false when text looks like a server address that libpq cannot read; error says so without
// repeating the address, which may hold a secret.
bool parseDestination(const std::string& text, Destination& out, std::string& error);

} // namespace records
