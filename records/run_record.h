// A record of one run of the tool on one module, and the stores that keep them: an SQLite file on
// this machine or a PostgreSQL server that a whole production line shares, with the same schema.
// Nothing here throws; a failure is a false with its reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace records {

// The schema this tool writes; a store made by a later one is refused rather than guessed at.
constexpr int SCHEMA_VERSION = 1;

struct RunRecord {
    std::string runId; // unique over every station: it decides whether a record is already kept
    std::string station;
    std::string toolVersion;
    std::string startedAt; // UTC, "2026-12-17T13:17:12.345Z", so that text order is time order
    std::string endedAt;
    std::string command; // program, verify
    std::string serial;
    std::string channel;
    std::string flash; // the flash's identification
    std::string imageName;
    std::int64_t imageSize = 0;
    std::string imageSha256;
    std::int64_t imageOffset = 0;
    std::string protocol; // batched, dialog
    double spiClockMegahertz = 0;
    std::int64_t sectorsErased = 0;
    std::int64_t sectorsProgrammed = 0;
    std::int64_t sectorsUnchanged = 0;
    std::string result; // done, failed, interrupted
    std::int64_t exitStatus = 0;
    std::string reason;

    bool operator==(const RunRecord& other) const;
};

// Which runs a listing shows; empty fields do not narrow it.
struct Filter {
    std::string serial;
    std::string since; // a time as startedAt has it, or a prefix of one ("2026-12-17")
};

class Store {
  public:
    virtual ~Store() = default;
    // A record whose run id the store holds already is left as it is: true all the same.
    virtual bool add(const RunRecord& record, std::string& error) = 0;
    // Oldest first.
    virtual bool list(const Filter& filter, std::vector<RunRecord>& out, std::string& error) = 0;
    virtual bool remove(const std::string& runId, std::string& error) = 0;
};

// The file is made with the schema when missing. Several processes may write to it at once.
std::unique_ptr<Store> openSqlite(const std::string& path, std::string& error);
// A postgresql:// or postgres:// address, or libpq's "key=value" form; the schema is made when
// missing. Connecting waits a few seconds at most.
std::unique_ptr<Store> openPostgres(const std::string& address, std::string& error);
bool isServerAddress(const std::string& destination);

// A fresh run id: 128 random bits as a UUID.
std::string newRunId();
// A time as startedAt has it.
std::string utcText(std::chrono::system_clock::time_point time);
std::string utcNow();
// "2026-12-17", "2026-12-17 13:05", "2026-12-17T13:05:00Z" and the like as a startedAt prefix;
// false for anything else.
bool normalizeTime(const std::string& text, std::string& out);
// The SHA-256 of the bytes, in lower-case hexadecimal.
std::string sha256Hex(const std::uint8_t* bytes, std::size_t length);

} // namespace records
