#include "recorder.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace records {

namespace {

std::string stateFolder() {
    if (const char* folder = std::getenv("TAVIKFLASH_UNSENT_DIR"))
        return folder;
    if (const char* state = std::getenv("XDG_STATE_HOME"))
        return std::string(state) + "/tavikflash";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "/tmp") + "/.local/state/tavikflash";
}

void makeFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0700); // an existing folder is as good
    ::mkdir(path.c_str(), 0700);
}

std::unique_ptr<Store> openDestination(const std::string& destination, std::string& error) {
    return isServerAddress(destination) ? openPostgres(destination, error)
                                        : openSqlite(destination, error);
}

} // namespace

std::string unsentPath(const std::string& address) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(address.data());
    return stateFolder() + "/unsent-" + sha256Hex(bytes, address.size()).substr(0, 16) + ".sqlite";
}

Recorder::Recorder(std::string destination) : destination(std::move(destination)) {}

Kept Recorder::keep(const RunRecord& record) {
    std::string error;
    if (store == nullptr)
        store = openDestination(destination, error);
    if (store != nullptr && store->add(record, error)) {
        if (isServerAddress(destination))
            sendUnsent(destination, *store);
        return {};
    }
    store.reset();
    if (!isServerAddress(destination))
        return {Kept::Where::Lost, "record of run " + record.runId + " lost: " + error};
    return keepLocally(record, error);
}

Kept Recorder::keepLocally(const RunRecord& record, const std::string& why) {
    const std::string path = unsentPath(destination);
    makeFolders(path.substr(0, path.rfind('/')));
    std::string error;
    const std::unique_ptr<Store> local = openSqlite(path, error);
    if (local == nullptr || !local->add(record, error))
        return {Kept::Where::Lost,
                "record of run " + record.runId + " lost: " + why + "; " + path + ": " + error};
    return {Kept::Where::KeptLocally,
            why + "; the record waits in " + path + " (tavikflash records sync sends it)"};
}

SyncResult sendUnsent(const std::string& address) {
    std::string error;
    const std::unique_ptr<Store> server = openPostgres(address, error);
    if (server == nullptr)
        return {false, 0, 0, error};
    return sendUnsent(address, *server);
}

SyncResult sendUnsent(const std::string& address, Store& server) {
    SyncResult result;
    const std::string path = unsentPath(address);
    if (::access(path.c_str(), F_OK) != 0) {
        result.reached = true;
        return result;
    }
    const std::unique_ptr<Store> local = openSqlite(path, result.error);
    std::vector<RunRecord> waiting;
    if (local == nullptr || !local->list({}, waiting, result.error))
        return result;
    result.reached = true;
    for (const RunRecord& record : waiting) {
        // Removed only once the server has it: a failure between the two sends it again, and
        // the run id keeps the server from storing it twice.
        if (server.add(record, result.error) && local->remove(record.runId, result.error))
            ++result.sent;
        else
            ++result.left;
    }
    return result;
}

RecordQueue::RecordQueue(std::string destination, std::function<void(const Kept&)> report)
    : recorder(std::move(destination)), report(std::move(report)), worker([this] { work(); }) {}

RecordQueue::~RecordQueue() {
    {
        const std::lock_guard<std::mutex> hold(lock);
        closing = true;
    }
    wake.notify_one();
    worker.join();
}

void RecordQueue::push(RunRecord record) {
    {
        const std::lock_guard<std::mutex> hold(lock);
        waiting.push_back(std::move(record));
    }
    wake.notify_one();
}

void RecordQueue::work() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        wake.wait(hold, [this] { return closing || !waiting.empty(); });
        if (waiting.empty())
            return;
        const RunRecord record = std::move(waiting.front());
        waiting.pop_front();
        hold.unlock();
        const Kept kept = recorder.keep(record);
        if (kept.where != Kept::Where::Stored)
            report(kept);
        hold.lock();
    }
}

} // namespace records
