/*
 * Turns a list of run records into JSON, CSV or a table for a terminal, each built up as one
 * string and returned. JSON and CSV both walk namedValues, so they take their columns from there,
 * while the table picks its own few fields. CSV texts go through csvField for quoting, and the
 * table's texts go through printable so that they cannot break a line or steer the terminal. No
 * state is kept between calls.
 */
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
        // Six significant digits at most: 12.3456789 is written as 12.3457, while the JSON is
        // given the double itself.
        std::snprintf(text, sizeof text, "%g", value.real);
        return text;
    }
    if (value.text.find_first_of(",\"\r\n") == std::string::npos)
        return value.text;
    std::string quoted = "\"";
    // A text a"b comes out as "a""b".
    for (const char c : value.text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// A text from outside (a file name, a serial, a reason) on one line of a terminal: control bytes,
// line breaks among them, and the C1 controls that a terminal would act on show as \xHH.
std::string printable(const std::string& text) {
    std::string shown;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        // UTF-8 encodes U+0080 to U+009F as C2 followed by 80 to 9F. The length check comes first,
        // so a C2 at the very end is not taken for half of a pair.
        const bool c1 = byte == 0xC2 && at + 1 < text.size() &&
                        static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[at + 1]) <= 0x9F;
        // Bytes from 0x80 up pass unchanged unless they begin such a pair, which keeps accented
        // letters readable.
        if (byte >= 0x20 && byte != 0x7F && !c1) {
            shown += text[at];
            continue;
        }
        // Steps over the second byte of the pair too, so C2 9B shows once, as \x9B.
        const auto control = c1 ? static_cast<unsigned char>(text[++at]) : byte;
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", control);
        shown += escaped;
    }
    return shown;
}

// Records an earlier schema kept have no base name: their image as it was typed.
const std::string& imageShown(const RunRecord& run) {
    return run.imageBaseName.empty() ? run.imageName : run.imageBaseName;
}

} // namespace

std::string asJson(const std::vector<RunRecord>& runs) {
    nlohmann::json list = nlohmann::json::array();
    for (const RunRecord& run : runs) {
        nlohmann::json object = nlohmann::json::object();
        for (const NamedValue& named : namedValues(run)) {
            const Parameter& value = named.value;
            // Numbers stay JSON numbers, not quoted texts.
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
    // A default record supplies the column names, so the header appears even when there are no
    // runs. It fits the rows only while namedValues gives the same columns in the same order for
    // every record.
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
    // The length of the heading "module", the least this column may take.
    std::size_t width = 6;
    // Measured after escaping, since one control byte grows to four characters.
    for (const RunRecord& run : runs)
        width = std::max(width, printable(run.serial).size());
    const int serialWidth = static_cast<int>(width);
    std::string text;
    char line[512];
    std::snprintf(line, sizeof line, "%-24s  %-*s  channel  command  result       image\n",
                  "started (UTC)", serialWidth, "module");
    text += line;
    for (const RunRecord& run : runs) {
        std::snprintf(line, sizeof line, "%-24s  %-*s  %-7s  %-7s  %-11s  ",
                      printable(run.startedAt).c_str(), serialWidth, printable(run.serial).c_str(),
                      printable(run.channel).c_str(), printable(run.command).c_str(),
                      printable(run.result).c_str());
        // Image and reason are appended outside the fixed buffer, so a long path is not cut at its
        // 511 characters.
        text += line + printable(imageShown(run));
        text += run.reason.empty() ? "\n" : "  " + printable(run.reason) + "\n";
    }
    return text;
}

} // namespace records
