#include "record_text.h"

#include "connection.h"

#include "json_writer.h"

#include <algorithm>
#include <cstdio>

namespace records {

namespace {

std::string csvField(const Parameter& value) {
    if (value.kind == Parameter::Kind::Integer)
        return std::to_string(value.integer);
    if (value.kind == Parameter::Kind::Real) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", value.real);
        return text;
    }
    if (value.text.find_first_of(",\"\r\n") == std::string::npos)
        return value.text;
    std::string quoted = "\"";
    for (const char c : value.text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

} // namespace

std::string asJson(const std::vector<RunRecord>& runs) {
    nlohmann::json list = nlohmann::json::array();
    for (const RunRecord& run : runs) {
        nlohmann::json object = nlohmann::json::object();
        for (const NamedValue& named : namedValues(run)) {
            const Parameter& value = named.value;
            object[named.column] = value.kind == Parameter::Kind::Text ? nlohmann::json(value.text)
                                   : value.kind == Parameter::Kind::Integer
                                       ? nlohmann::json(value.integer)
                                       : nlohmann::json(value.real);
        }
        list.push_back(object);
    }
    return json_writer::text(list);
}

std::string asCsv(const std::vector<RunRecord>& runs) {
    std::string text;
    for (const NamedValue& named : namedValues(RunRecord{}))
        text += (text.empty() ? "" : ",") + std::string(named.column);
    text += "\r\n";
    for (const RunRecord& run : runs) {
        std::string line;
        for (const NamedValue& named : namedValues(run))
            line += (line.empty() ? "" : ",") + csvField(named.value);
        text += line + "\r\n";
    }
    return text;
}

std::string asTable(const std::vector<RunRecord>& runs) {
    std::size_t width = 6;
    for (const RunRecord& run : runs)
        width = std::max(width, run.serial.size());
    const int serialWidth = static_cast<int>(width);
    std::string text;
    char line[512];
    std::snprintf(line, sizeof line, "%-24s  %-*s  channel  command  result       image\n",
                  "started (UTC)", serialWidth, "module");
    text += line;
    for (const RunRecord& run : runs) {
        std::snprintf(line, sizeof line, "%-24s  %-*s  %-7s  %-7s  %-11s  %s",
                      run.startedAt.c_str(), serialWidth, run.serial.c_str(), run.channel.c_str(),
                      run.command.c_str(), run.result.c_str(), run.imageName.c_str());
        text += line;
        text += run.reason.empty() ? "\n" : "  " + run.reason + "\n";
    }
    return text;
}

} // namespace records
