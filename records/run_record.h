// A record of one run of the tool on one module, and the stores that keep them: an SQLite file on
// this machine or a PostgreSQL server that a whole production line shares, with the same schema.
// Nothing here throws; a failure is a false with its reason.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace records {

// The schema this tool writes; a store made by a later one is refused rather than guessed at, an
// earlier one is brought up to it.
constexpr int SCHEMA_VERSION = 2;

struct RunRecord {
    std::string runId; // unique over every station: it decides whether a record is already kept
    std::string station;
    std::string toolVersion;
    std::string startedAt; // UTC, "2026-12-17T13:17:12.345Z", so that text order is time order
    std::string endedAt;
    std::string command; // program, verify
    std::string serial;
    std::string channel;
    std::string flash;         // the flash's identification
    std::string imageName;     // the absolute path
    std::string imageBaseName; // its last part, as people name the image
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
    std::string channel;
    std::string since; // a time as startedAt has it, or a prefix of one ("2026-12-17")
};

enum class Added {
    Stored,
    AlreadyThere, // a record of that run id was kept before: left as it is
    Refused,      // the store took exception to what the record holds; it takes others
    Failed,       // the store could not be used
};

class Store {
  public:
    virtual ~Store() = default;
    // Texts that are not UTF-8 are kept with each stray byte as \xHH, as the JSON shows them.
    virtual Added add(const RunRecord& record, std::string& error) = 0;
    // Oldest first.
    virtual bool list(const Filter& filter, std::vector<RunRecord>& out, std::string& error) = 0;
    virtual bool remove(const std::string& runId, std::string& error) = 0;
};

// How long a server may take, and a flag that cuts every wait short.
struct Patience {
    std::chrono::milliseconds connecting{5000};
    std::chrono::milliseconds statement{15000};
    const std::atomic<bool>* giveUp = nullptr;

    // The usual limits, every wait cut short once flag is set.
    static Patience until(const std::atomic<bool>& flag) {
        Patience patience;
        patience.giveUp = &flag;
        return patience;
    }
};

// The file is made with the schema when missing, and must be one that can be written. Several
// processes may write to it at once.
std::unique_ptr<Store> openSqlite(const std::string& path, std::string& error);
// A postgresql:// or postgres:// address, or libpq's "key=value" form; the schema is made when
// missing.
std::unique_ptr<Store> openPostgres(const std::string& address, std::string& error,
                                    const Patience& patience = {});

// A fresh run id: 128 random bits as a UUID.
std::string newRunId();
// A time as startedAt has it.
std::string utcText(std::chrono::system_clock::time_point time);
std::string utcNow();
// "2026-12-17", "2026-12-17 13:05", "2026-12-17T13:05:00Z" and the like as a startedAt prefix;
// false for anything else, and for a day or time that does not exist.
bool normalizeTime(const std::string& text, std::string& out);
// The SHA-256 of the bytes, in lower-case hexadecimal.
std::string sha256Hex(const std::uint8_t* bytes, std::size_t length);
// Bytes in lower-case hexadecimal.
std::string hexText(const unsigned char* bytes, std::size_t length);

} // namespace records
