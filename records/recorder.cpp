#include "recorder.h"

#include "platform.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace records {

namespace {

using Clock = std::chrono::steady_clock;

// A server that could not be reached is tried again this often while records wait for it.
constexpr auto RETRY_INTERVAL = std::chrono::seconds(5);

std::string stateFolder() {
    if (const std::string folder = platform::environment("TAVIKFLASH_UNSENT_DIR"); !folder.empty())
        return folder;
    const std::string state = platform::stateHome();
    return (state.empty() ? std::string("/tmp/.local/state") : state) + "/tavikflash";
}

std::string recordsText(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " record" : " records");
}

std::string waitingText(const Destination& server, std::size_t count) {
    return recordsText(count) + (count == 1 ? " waits" : " wait") + " in " + queuePath(server) +
           " (tavikflash records sync sends " + (count == 1 ? "it" : "them") + ")";
}

// The queue as it is, or nullptr with no error when nothing ever waited.
std::unique_ptr<Store> existingQueue(const Destination& server, std::string& error) {
    const std::string path = queuePath(server);
    if (!platform::pathExists(path))
        return nullptr;
    std::unique_ptr<Store> queue = openSqlite(path, error);
    if (queue == nullptr)
        error = path + ": " + error;
    return queue;
}

} // namespace

std::string queuePath(const Destination& server) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(server.identity.data());
    return stateFolder() + "/unsent-" + sha256Hex(bytes, server.identity.size()).substr(0, 16) +
           ".sqlite";
}

SyncResult sendWaiting(Store& queue, Store& server) {
    SyncResult result;
    std::vector<RunRecord> waiting;
    if (!queue.list({}, waiting, result.error))
        return result;
    result.reached = true;
    result.left = waiting.size();
    for (const RunRecord& record : waiting) {
        std::string error;
        const Added added = server.add(record, error);
        if (added == Added::Failed) {
            result.error = error;
            return result;
        }
        if (added == Added::Refused) {
            result.refused.push_back({record, error});
            continue;
        }
        // Removed only once the server has it: a failure between the two sends it again, and
        // the run id keeps the server from storing it twice.
        if (!queue.remove(record.runId, result.error))
            return result;
        --result.left;
        ++(added == Added::Stored ? result.sent : result.alreadyThere);
    }
    return result;
}

SyncResult sendWaiting(const Destination& server, const Patience& patience) {
    SyncResult result;
    const std::unique_ptr<Store> queue = existingQueue(server, result.error);
    if (queue == nullptr) {
        result.reached = result.error.empty();
        return result;
    }
    const std::unique_ptr<Store> store = openPostgres(server.given, result.error, patience);
    if (store == nullptr)
        return result;
    return sendWaiting(*queue, *store);
}

bool countWaiting(const Destination& server, std::size_t& count, std::string& error) {
    count = 0;
    const std::unique_ptr<Store> queue = existingQueue(server, error);
    std::vector<RunRecord> waiting;
    if (queue != nullptr && !queue->list({}, waiting, error))
        return false;
    count = waiting.size();
    return error.empty();
}

// Takes a server's records on from its queue, on a thread of its own: at once when a record is
// queued, again every few seconds while some wait, and a last time when told to finish.
class Sender {
  public:
    Sender(Destination server, std::function<void(const std::string&)> report)
        : server(std::move(server)), report(std::move(report)), worker([this] { work(); }) {}

    ~Sender() { finish(std::chrono::milliseconds(0)); }

    void wake() {
        {
            const std::lock_guard<std::mutex> hold(lock);
            pending = true;
        }
        wakeUp.notify_one();
    }

    // Waits at most limit for the sending under way and a last one, then cuts them short.
    void finish(std::chrono::milliseconds limit) {
        if (!worker.joinable())
            return;
        const Clock::time_point deadline = Clock::now() + limit;
        std::unique_lock<std::mutex> hold(lock);
        finishing = true;
        wakeUp.notify_one();
        wakeUp.wait_until(hold, deadline, [this] { return stopped; });
        giveUp = true;
        hold.unlock();
        worker.join();
    }

  private:
    void work() {
        bool waiting = false; // records the last sending left
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            wakeUp.wait_for(hold, RETRY_INTERVAL, [this] { return pending || finishing; });
            const bool last = finishing;
            if (pending || waiting || last) {
                pending = false;
                hold.unlock();
                waiting = !sendOnce();
                hold.lock();
            }
            if (last)
                break;
        }
        stopped = true;
        wakeUp.notify_all();
    }

    SyncResult sendWaitingRecords() {
        SyncResult result;
        if (queue == nullptr)
            queue = openSqlite(queuePath(server), result.error);
        if (queue != nullptr && store == nullptr)
            store = openPostgres(server.given, result.error, Patience::until(giveUp));
        return queue != nullptr && store != nullptr ? sendWaiting(*queue, *store) : result;
    }

    // true when nothing the server would take is left.
    bool sendOnce() {
        const SyncResult sent = sendWaitingRecords();
        for (const Refusal& refusal : sent.refused)
            if (told.insert(refusal.record.runId).second)
                report("the record of run " + refusal.record.runId + " (" + refusal.record.serial +
                       ") was refused by " + server.shown + ": " + refusal.reason +
                       "; it stays in " + queuePath(server));
        if (!sent.error.empty()) {
            store.reset();
            queue.reset();
            sayTrouble(sent.error);
            return false;
        }
        if (troubled)
            report(server.shown + " answers again: " + recordsText(sent.sent) + " sent");
        troubled = false;
        return true;
    }

    // Once, while records wait for a server out of reach; a stop says itself what waits.
    void sayTrouble(const std::string& error) {
        std::size_t waiting = 0;
        std::string unread;
        if (troubled || giveUp || !countWaiting(server, waiting, unread) || waiting == 0)
            return;
        report(server.shown + ": " + error + "; " + waitingText(server, waiting));
        troubled = true;
    }

    const Destination server;
    const std::function<void(const std::string&)> report;
    std::unique_ptr<Store> queue; // the sender's own connections, used on its thread only
    std::unique_ptr<Store> store;
    bool troubled = false;      // the server is out of reach, and that was said
    std::set<std::string> told; // refused records, named once
    std::atomic<bool> giveUp{false};
    std::mutex lock;
    std::condition_variable wakeUp;
    bool pending = true;    // guarded by lock; what an earlier session left goes first
    bool finishing = false; // guarded by lock
    bool stopped = false;   // guarded by lock
    std::thread worker;
};

Recorder::Recorder(Destination destination, std::function<void(const std::string&)> report)
    : destination(std::move(destination)), report(std::move(report)) {}

Recorder::~Recorder() = default;

std::string Recorder::localName() const {
    return destination.server ? "the queue for " + destination.shown + ", " + queuePath(destination)
                              : destination.shown;
}

bool Recorder::open(std::string& error) {
    const std::string path = destination.server ? queuePath(destination) : destination.given;
    if (destination.server)
        platform::makeFolders(path.substr(0, path.rfind('/')));
    local = openSqlite(path, error);
    if (local == nullptr) {
        error = localName() + ": " + error;
        return false;
    }
    if (destination.server && sender == nullptr)
        sender = std::make_unique<Sender>(destination, report);
    return true;
}

bool Recorder::keep(const RunRecord& record, std::string& error) {
    std::string why;
    if (local == nullptr && !open(why)) {
        error = "the record of run " + record.runId + " was lost: " + why;
        return false;
    }
    const Added added = local->add(record, why);
    if (added != Added::Stored && added != Added::AlreadyThere) {
        local.reset();
        error = "the record of run " + record.runId + " was lost: " + localName() + ": " + why;
        return false;
    }
    if (sender != nullptr)
        sender->wake();
    return true;
}

std::string Recorder::close(std::chrono::milliseconds limit) {
    if (sender == nullptr)
        return {};
    sender->finish(limit);
    sender.reset();
    std::size_t waiting = 0;
    std::string error;
    if (!countWaiting(destination, waiting, error))
        return error;
    return waiting == 0
               ? std::string()
               : destination.shown +
                     " has not taken every record yet: " + waitingText(destination, waiting);
}

} // namespace records
