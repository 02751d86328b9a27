#include "destination.h"

#include "postgres_client.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace records {

namespace {

constexpr const char* HIDDEN = "***";

bool isUri(const std::string& text) {
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

// safe: what may stand as it is besides letters and digits.
std::string percentEncoded(const std::string& text, const char* safe = "-._~") {
    std::string encoded;
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || std::strchr(safe, c) != nullptr) {
            encoded += static_cast<char>(c);
            continue;
        }
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", c);
        encoded += escape;
    }
    return encoded;
}

// libpq's quoting: a value with a blank, a quote or a backslash in quotes, those two escaped.
std::string quoted(const std::string& value) {
    if (!value.empty() && value.find_first_of(" '\\") == std::string::npos)
        return value;
    std::string text = "'";
    for (const char c : value)
        text += c == '\'' || c == '\\' ? std::string{'\\', c} : std::string(1, c);
    return text + "'";
}

std::string shownAsKeywords(const std::vector<std::pair<std::string, std::string>>& given) {
    std::string text;
    for (const auto& [keyword, value] : given)
        text += (text.empty() ? "" : " ") + keyword + "=" +
                (keyword == "password" ? HIDDEN : quoted(value));
    return text;
}

// A host in the authority part; a socket folder or a list of hosts goes in the query instead.
bool hostFitsAuthority(const std::string& host) {
    return host.find_first_of("/,") == std::string::npos;
}

std::string shownAsUri(const std::string& scheme, const Options& given) {
    const auto value = [&](const char* keyword) {
        const auto found = given.find(keyword);
        return found != given.end() ? found->second : std::string();
    };
    std::string text = scheme + "://";
    if (given.count("user") != 0 || given.count("password") != 0)
        text += percentEncoded(value("user")) +
                (given.count("password") != 0 ? std::string(":") + HIDDEN : "") + "@";
    const bool inAuthority = hostFitsAuthority(value("host"));
    if (inAuthority) {
        const std::string host = value("host");
        text += host.find(':') != std::string::npos ? "[" + host + "]" : percentEncoded(host);
        if (given.count("port") != 0)
            text += ":" + value("port");
    }
    text += "/" + percentEncoded(value("dbname"));
    std::string query;
    for (const auto& [keyword, option] : given) {
        const bool elsewhere = keyword == "user" || keyword == "password" || keyword == "dbname" ||
                               ((keyword == "host" || keyword == "port") && inAuthority);
        if (!elsewhere)
            query += (query.empty() ? "?" : "&") + keyword + "=" + percentEncoded(option, "-._~/");
    }
    return text + query;
}

// What names the server whatever the password: each part as given, else as libpq would take it
// from the environment or its built-in defaults; a service given names itself.
std::string identityOf(const Options& given) {
    const Options fallback = postgresDefaults();
    const auto resolved = [&](const char* keyword) {
        const auto found = given.find(keyword);
        if (found != given.end() && !found->second.empty())
            return found->second;
        const auto otherwise = fallback.find(keyword);
        return otherwise != fallback.end() ? otherwise->second : std::string();
    };
    const std::string host = !resolved("host").empty() ? resolved("host") : resolved("hostaddr");
    const std::string user = resolved("user");
    const std::string database = !resolved("dbname").empty() ? resolved("dbname") : user;
    std::string identity = "host=" + quoted(host) + " port=" + quoted(resolved("port")) +
                           " dbname=" + quoted(database) + " user=" + quoted(user);
    if (given.count("service") != 0)
        identity += " service=" + quoted(given.at("service"));
    return identity;
}

} // namespace

bool parseDestination(const std::string& text, Destination& out, std::string& error) {
    out = Destination{};
    out.given = text;
    std::vector<std::pair<std::string, std::string>> given;
    // A file name has no "=", so libpq refuses it; one that libpq reads is a server.
    const bool read = postgresOptions(text, given);
    if (!isUri(text) && !(read && text.find('=') != std::string::npos)) {
        out.shown = text;
        return true;
    }
    if (!read) {
        error = "not a PostgreSQL address libpq can read (postgresql://USER@HOST:PORT/DATABASE, "
                "or host=HOST dbname=DATABASE ...)";
        return false;
    }
    out.server = true;
    const Options options(given.begin(), given.end());
    out.shown =
        isUri(text) ? shownAsUri(text.substr(0, text.find(':')), options) : shownAsKeywords(given);
    out.identity = identityOf(options);
    return true;
}

} // namespace records
