// Where a tool's records go: an SQLite file, or a server with a local file beside it for the
// records the server could not take when they were made. One recorder belongs to one thread;
// RecordQueue gives a front end one that works behind it.
#pragma once

#include "run_record.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace records {

struct Kept {
    enum class Where { Stored, KeptLocally, Lost } where = Where::Stored;
    std::string message; // why not stored, and where the record waits
};

// The file where a server's unsent records wait: TAVIKFLASH_UNSENT_DIR, else
// $XDG_STATE_HOME/tavikflash, else ~/.local/state/tavikflash, one file per server address.
std::string unsentPath(const std::string& address);

class Recorder {
  public:
    explicit Recorder(std::string destination);
    // A server that takes the record is sent whatever waited for it as well.
    Kept keep(const RunRecord& record);

  private:
    Kept keepLocally(const RunRecord& record, const std::string& why);

    std::string destination;
    std::unique_ptr<Store> store; // kept open between records, opened again after a failure
};

struct SyncResult {
    bool reached = false; // the server and the unsent file could both be opened
    std::size_t sent = 0;
    std::size_t left = 0;
    std::string error;
};

// Every record waiting for the server, sent and then removed from the file. A record the server
// holds already (a sync cut short after sending it) is not stored twice.
SyncResult sendUnsent(const std::string& address);
SyncResult sendUnsent(const std::string& address, Store& server);

// Keeps records on a thread of its own, so that nobody waits for the database. What could not be
// stored is reported through the callback, from that thread.
class RecordQueue {
  public:
    RecordQueue(std::string destination, std::function<void(const Kept&)> report);
    // Waits until everything queued is kept (each attempt bounded by the connection's time-outs).
    ~RecordQueue();
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    void push(RunRecord record);

  private:
    void work();

    Recorder recorder;
    std::function<void(const Kept&)> report;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<RunRecord> waiting; // guarded by lock
    bool closing = false;          // guarded by lock
    std::thread worker;
};

} // namespace records
