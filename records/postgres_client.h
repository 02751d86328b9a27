// What the records need of PostgreSQL's client library beyond a store: reading connection
// options. A build without libpq (Windows, where it was not built) has stand-ins that take every
// address for a server's and let opening it say why there is none.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace records {

using Options = std::map<std::string, std::string>;

// The options libpq reads in text, in the order it lists them, only those given; false when libpq
// cannot read the text.
bool postgresOptions(const std::string& text,
                     std::vector<std::pair<std::string, std::string>>& out);

// What libpq takes for an option that is not given (the environment's PG variables, its built-in
// defaults).
Options postgresDefaults();

} // namespace records
