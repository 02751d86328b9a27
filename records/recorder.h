// Where a tool's records go, local first: each record is on this machine's disk (in the SQLite
// file --record names, or in the queue of the server it names) before its run's result is said,
// and a sender on a thread of its own takes a server's records on from its queue. No run waits for
// a server, and a server that is down or never answers loses none.
#pragma once

#include "destination.h"
#include "run_record.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace records {

// The SQLite file where a server's records wait: TAVIKFLASH_UNSENT_DIR, else
// $XDG_STATE_HOME/tavikflash, else ~/.local/state/tavikflash; one file per server, named by its
// identity, never by a password.
std::string queuePath(const Destination& server);

struct Refusal {
    RunRecord record;
    std::string reason;
};

struct SyncResult {
    bool reached = false;         // the server and its queue could both be opened
    std::size_t sent = 0;         // stored by this sending
    std::size_t alreadyThere = 0; // the server had them (another sender's, or one cut short)
    std::size_t left = 0;         // still waiting, the refused ones among them
    std::vector<Refusal> refused; // for what they hold: they stay in the queue
    std::string error;            // why the rest was not sent
};

// Every record waiting for the server, each removed from its queue once the server has it. A
// record the server refuses for what it holds stays and is named; the others go on.
SyncResult sendWaiting(const Destination& server, const Patience& patience = {});
SyncResult sendWaiting(Store& queue, Store& server);

// The number of records waiting in the server's queue; false when it cannot be read.
bool countWaiting(const Destination& server, std::size_t& count, std::string& error);

class Sender;

class Recorder {
  public:
    // report: what sending to a server meets on the way (not reached, reached again, a record
    // refused), said from the sender's thread.
    Recorder(Destination destination, std::function<void(const std::string&)> report);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The local store opened and checked, so that one that cannot take records is found before
    // any run; a server's sender started.
    bool open(std::string& error);
    // On this machine's disk when true; a store that failed is opened again for the next one.
    bool keep(const RunRecord& record, std::string& error);
    // Gives a server's sender until the limit to send what waits, then stops it. What still
    // waits and where, or "" for nothing.
    std::string close(std::chrono::milliseconds limit);

  private:
    std::string localName() const;

    Destination destination;
    std::function<void(const std::string&)> report;
    std::unique_ptr<Store> local; // the SQLite file, or the server's queue
    std::unique_ptr<Sender> sender;
};

} // namespace records
