/*
 * Stores one module's journal entry as a JSON file and reads it back. save makes the folders,
 * turns the entry into JSON, commits the file and then syncs its folder; load reads the whole
 * file, parses it and rebuilds the entry, checking hex text and register values on the way. toJson
 * and fromJson must agree on every key, and hexOf and bytesOf are the matching pair for bytes.
 * Failures come back as codes: the system's own, or NOT_A_JOURNAL for content that does not fit.
 */
#include "recovery_journal.h"

#include "platform.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace journal {

namespace {

using nlohmann::json;

// Written by toJson and demanded by fromJson, so changing it makes load refuse journals already on
// disk.
constexpr int FORMAT = 1;

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0xF]);
    }
    return text;
}

// Inverse of hexOf. An odd length is refused before anything is changed; a failure later leaves
// bytes partly filled.
bool bytesOf(const std::string& hex, std::vector<std::uint8_t>& bytes) {
    if (hex.size() % 2 != 0)
        return false;
    bytes.resize(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char* end = nullptr;
        const std::string pair = hex.substr(2 * i, 2);
        bytes[i] = static_cast<std::uint8_t>(std::strtoul(pair.c_str(), &end, 16));
        // The conversion must use both characters: "4g" stops after the first and is refused.
        if (end != pair.c_str() + 2)
            return false;
    }
    return true;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    const std::tm parts = platform::utcCalendar(now);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// A serial may hold any byte; the file name keeps letters, digits, '-' and '_' and writes the
// rest as %XX, so that no serial names a file outside the folder or two serials one file.
std::string fileNameOf(const std::string& module) {
    std::string name;
    for (const unsigned char c : module) {
        if (std::isalnum(c) || c == '-' || c == '_') {
            name.push_back(static_cast<char>(c));
        } else {
            // Room for the percent sign, two hex digits and the terminating null, so "A/1" becomes
            // "A%2F1".
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            name += escaped;
        }
    }
    return "recovery-" + name + ".json";
}

// A path without a slash lies in the current folder, hence ".".
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

int readAll(platform::InputFile& file, std::string& text) {
    constexpr std::size_t STEP = 1 << 16;
    // Starting delivered at STEP lets the first pass run; a short read then marks the end. A file
    // of 70000 bytes takes reads of 65536 and 4464, while one of exactly 65536 needs a second read
    // that delivers nothing.
    for (std::size_t delivered = STEP; delivered == STEP;) {
        const std::size_t start = text.size();
        text.resize(start + STEP);
        const int error = file.read(text.data() + start, STEP, delivered);
        // Trims the unused tail before the error check, so text holds only bytes that were read,
        // even on failure.
        text.resize(start + delivered);
        if (error != 0)
            return error;
    }
    return 0;
}

// The folder's entry for the file reaches the disk too: a power cut then finds the file.
int syncFolderOf(const std::string& path) {
    return platform::syncFolder(folderOf(path));
}

// JSON keys are strings, so opcode 0x05 is stored under "05"; registersFrom turns it back.
json registersJson(const flash::RegisterValues& registers) {
    json object = json::object();
    for (const auto& [opcode, value] : registers.byOpcode)
        object[hexOf({opcode})] = value;
    return object;
}

// nlohmann's get<std::uint8_t> would take 300 as 44.
bool byteFrom(const json& value, std::uint8_t& byte) {
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFF)
        return false;
    byte = value.get<std::uint8_t>();
    return true;
}

bool registersFrom(const json& object, flash::RegisterValues& registers) {
    for (const auto& [opcode, value] : object.items()) {
        std::vector<std::uint8_t> read;
        // A key must decode to exactly one byte: "05" passes, "0535" is refused. Registers read
        // before a bad one stay in the map.
        if (!bytesOf(opcode, read) || read.size() != 1 ||
            !byteFrom(value, registers.byOpcode[read[0]]))
            return false;
    }
    return true;
}

// "protection" is the status register as it was, the whole of what the first journals held:
// with no registers beside it every bit of it goes back.
bool protectionFrom(const json& object, LiftedProtection& protection) {
    std::uint8_t status = 0;
    if (!byteFrom(object["protection"], status))
        return false;
    if (!object.contains("registers")) {
        protection.before.byOpcode[flash::READ_STATUS_OPCODE] = status;
        // The complement makes before and lifted differ in every bit, which marks the whole
        // register for restoring: 0x1C gives 0xE3. The cast drops the upper bits that ~ sets after
        // promotion to int.
        protection.lifted.byOpcode[flash::READ_STATUS_OPCODE] = static_cast<std::uint8_t>(~status);
        return true;
    }
    // at throws when "lifted" is missing, which load reports as NOT_A_JOURNAL.
    return registersFrom(object["registers"], protection.before) &&
           registersFrom(object.at("lifted"), protection.lifted);
}

json toJson(const Entry& entry) {
    json kept = json::array();
    for (const KeptSpan& span : entry.kept)
        kept.push_back({{"address", span.address}, {"bytes", hexOf(span.bytes)}});
    json object = {{"format", FORMAT},
                   {"module", entry.module},
                   {"command", entry.command},
                   {"written", entry.written.empty() ? utcNow() : entry.written},
                   {"kept", kept}};
    if (entry.protection) {
        // fromJson looks for this key to decide whether there was any protection, so it must be
        // written even though "registers" holds the full set.
        object["protection"] = entry.protection->before.status();
        object["registers"] = registersJson(entry.protection->before);
        object["lifted"] = registersJson(entry.protection->lifted);
    }
    return object;
}

bool fromJson(const json& object, Entry& entry) {
    // A missing format reads as 0 and is refused like a foreign one.
    if (!object.is_object() || object.value("format", 0) != FORMAT)
        return false;
    entry = {};
    entry.module = object.value("module", "");
    entry.command = object.value("command", "");
    entry.written = object.value("written", "");
    // emplace creates the protection first and protectionFrom fills it in place, so entry is only
    // meaningful when the result is true.
    if (object.contains("protection") && !protectionFrom(object, entry.protection.emplace()))
        return false;
    // "kept" is required even when no span was kept; toJson writes an empty array then.
    for (const json& span : object.at("kept")) {
        KeptSpan kept;
        kept.address = span.at("address").get<std::uint32_t>();
        if (!bytesOf(span.at("bytes").get<std::string>(), kept.bytes))
            return false;
        entry.kept.push_back(std::move(kept));
    }
    return true;
}

} // namespace

std::uint64_t Entry::keptBytes() const {
    std::uint64_t total = 0;
    for (const KeptSpan& span : kept)
        total += span.bytes.size();
    return total;
}

// Copies the bytes, so the spans stay valid after the flash buffer changes. The buffer must reach
// the highest end() among the extents.
std::vector<KeptSpan> keptSpans(const std::vector<flash::Extent>& kept, const std::uint8_t* flash) {
    std::vector<KeptSpan> spans;
    for (const flash::Extent& span : kept)
        spans.push_back(
            {span.address, std::vector<std::uint8_t>(flash + span.address, flash + span.end())});
    return spans;
}

std::string folder() {
    const std::string state = platform::stateHome();
    // An empty state folder is passed on as empty; appending to it would name a folder at the
    // root.
    return state.empty() ? std::string() : state + "/tavikflash";
}

std::string pathFor(const std::string& folder, const std::string& module) {
    return folder + "/" + fileNameOf(module);
}

int save(const std::string& path, const Entry& entry) {
    // Must come before the open, which creates its temporary file in this folder. makeFolders
    // returns nothing, so a folder that could not be made shows up as the error from open.
    platform::makeFolders(folderOf(path));
    const std::string text = toJson(entry).dump();
    platform::OutputFile file;
    int error = file.open(platform::nativeText(path).c_str());
    if (error == 0)
        error = file.commit(text.data(), text.size());
    // The folder is synced only after a successful commit, because the rename is what changes its
    // entries.
    return error != 0 ? error : syncFolderOf(path);
}

int load(const std::string& path, Entry& entry) {
    platform::InputFile file;
    if (const int error = file.open(platform::nativeText(path).c_str()))
        return error;
    std::string text;
    if (const int error = readAll(file, text))
        return error;
    // Malformed JSON, missing keys and values of the wrong type all throw types derived from
    // json::exception, so a damaged file ends in a return code. entry may be partly overwritten by
    // then.
    try {
        return fromJson(json::parse(text), entry) ? 0 : NOT_A_JOURNAL;
    } catch (const json::exception&) {
        return NOT_A_JOURNAL;
    }
}

int remove(const std::string& path) {
    // A file that was already absent counts as removed, so the folder is synced in that case too.
    if (const int error = platform::removeFile(path))
        return error;
    return syncFolderOf(path);
}

} // namespace journal
