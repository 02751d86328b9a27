/*
 * Lets libpq parse connection text and report its defaults, copying both into standard containers
 * so that libpq's own arrays are freed before returning.
 */
#include "postgres_client.h"

#include <libpq-fe.h>

#include <memory>

namespace records {

bool postgresOptions(const std::string& text,
                     std::vector<std::pair<std::string, std::string>>& out) {
    char* error = nullptr;
    const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parsed(
        PQconninfoParse(text.c_str(), &error), PQconninfoFree);
    PQfreemem(error); // it may quote the text, secret and all
    if (parsed == nullptr)
        return false;
    // The array lists every option libpq knows and ends at a null keyword; a null val marks one
    // the text did not give.
    for (const PQconninfoOption* option = parsed.get(); option->keyword != nullptr; ++option)
        if (option->val != nullptr)
            out.emplace_back(option->keyword, option->val);
    return true;
}

Options postgresDefaults() {
    Options found;
    const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconndefaults(),
                                                                               PQconninfoFree);
    // PQconndefaults returns null when out of memory, which leaves the map empty.
    for (const PQconninfoOption* option = options.get(); option && option->keyword; ++option)
        if (option->val != nullptr)
            found[option->keyword] = option->val;
    return found;
}

} // namespace records
