/*
 * Parses the destination a records command names, then either sends the records waiting in its
 * queue or lists the runs its store holds. One Answer goes through the whole command, gathers JSON
 * fields as they become known and gives the exit status along with the final message. A listing
 * that succeeds bypasses the Answer's ending and writes the runs themselves to standard output.
 * The stop flag goes to the calls that talk to a server; a local file is opened without it.
 */
#include "records_command.h"

#include "json_writer.h"
#include "platform.h"
#include "record_text.h"
#include "recorder.h"
#include "run_status.h"

#include <cstdio>
#include <iostream>

namespace {

using nlohmann::json;

// Says a command's answer: its lines on standard error, its JSON on standard output, whether
// it succeeded or not.
class Answer {
  public:
    // Only a reference to the request is kept, so the request must outlive the Answer.
    Answer(const Request& request, const char* command) : request(request) {
        object = {{"command", command}};
    }

    // Printed even when the request is quiet, unlike line().
    RunStatus failed(const std::string& message) {
        std::fprintf(stderr, "tavikflash: %s\n", message.c_str());
        return end(RunStatus::Usage, message);
    }

    void line(const std::string& text) const {
        if (!request.quiet)
            std::fprintf(stderr, "tavikflash: %s\n", text.c_str());
    }

    // To be called once and last: with JSON asked for, each call writes a whole object, and fields
    // added afterwards would not be in it.
    RunStatus end(RunStatus runStatus, const std::string& message) {
        if (request.json) {
            object["status"] = exitStatusOf(runStatus);
            object["message"] = message;
            std::cout << json_writer::text(object) << std::flush;
        }
        return runStatus;
    }

    // Open to the commands, which add their own fields; status and message are set by end().
    json object;

  private:
    const Request& request;
};

json refusalJson(const records::Refusal& refusal) {
    return {{"run_id", refusal.record.runId},
            {"serial", refusal.record.serial},
            {"started_at", refusal.record.startedAt},
            {"reason", refusal.reason}};
}

std::string sentText(const records::SyncResult& sync, const records::Destination& server) {
    // With 1 sent and 2 already there: "sent 1 waiting record to ... (2 more were there already)".
    std::string text = "sent " + std::to_string(sync.sent) + " waiting record" +
                       (sync.sent == 1 ? "" : "s") + " to " + server.shown;
    if (sync.alreadyThere != 0)
        text += " (" + std::to_string(sync.alreadyThere) + " more " +
                (sync.alreadyThere == 1 ? "was" : "were") + " there already)";
    return text;
}

RunStatus syncCommand(const records::Destination& server, Answer& answer,
                      const std::atomic<bool>& stop) {
    const std::string queue = records::queuePath(server);
    // Set before anything is sent, so that a failed answer names the server and the queue too.
    answer.object.update({{"server", server.shown}, {"queue", queue}});
    const records::SyncResult sync = records::sendWaiting(server, records::Patience::until(stop));
    json refused = json::array();
    // Refusals go to standard error even when the request is quiet. Whether the command fails is
    // decided further down, by reached and left alone.
    for (const records::Refusal& refusal : sync.refused) {
        refused.push_back(refusalJson(refusal));
        std::fprintf(stderr,
                     "tavikflash: the record of run %s (%s, started %s) was refused: %s; it "
                     "stays in %s\n",
                     refusal.record.runId.c_str(), refusal.record.serial.c_str(),
                     refusal.record.startedAt.c_str(), refusal.reason.c_str(), queue.c_str());
    }
    // Added ahead of both failure answers, so that their JSON carries the counts as well.
    answer.object.update({{"sent", sync.sent},
                          {"already_there", sync.alreadyThere},
                          {"waiting", sync.left},
                          {"refused", refused}});
    if (!sync.reached)
        return answer.failed("nothing sent: " + server.shown + ": " + sync.error);
    const std::string sent = sentText(sync, server);
    // A partial send is answered as a failure although some records went: 3 sent and 2 left reads
    // "sent 3 waiting records to ...; 2 still waiting in ...".
    if (sync.left != 0)
        return answer.failed(sent + "; " + std::to_string(sync.left) + " still waiting in " +
                             queue + (sync.error.empty() ? "" : ": " + sync.error));
    answer.line(sent);
    return answer.end(RunStatus::Done, sent);
}

RunStatus listCommand(const Request& request, const records::Destination& destination,
                      Answer& answer, const std::atomic<bool>& stop) {
    std::string error;
    // A listing makes no file: a mistyped name would otherwise show an empty store.
    if (!destination.server && !platform::pathExists(destination.given))
        return answer.failed(destination.shown + ": no such records file");
    const std::unique_ptr<records::Store> store =
        destination.server
            ? records::openPostgres(destination.given, error, records::Patience::until(stop))
            : records::openSqlite(destination.given, error);
    // A string made of one zero character would not be empty, so a channel that was not given is
    // turned into an empty string here.
    const std::string channel =
        request.device.channel != 0 ? std::string(1, request.device.channel) : std::string();
    std::vector<records::RunRecord> runs;
    // The null test has to come first, as list() needs a store. Opening and listing share error,
    // so one message serves both failures.
    if (store == nullptr ||
        !store->list({request.device.serial, channel, request.since}, runs, error))
        return answer.failed(destination.shown + ": " + error);
    // JSON wins when both JSON and CSV are asked for.
    const std::string text = request.json  ? records::asJson(runs)
                             : request.csv ? records::asCsv(runs)
                                           : records::asTable(runs);
    // Written by its length, so a zero byte in the text would not cut it short.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return RunStatus::Done;
}

} // namespace

RunStatus recordsCommand(const Request& request, const std::atomic<bool>& stop) {
    // Made before the destination is parsed, so that a malformed one is also answered in JSON
    // where that was asked for.
    Answer answer(request, request.recordsSync ? "records sync" : "records");
    records::Destination destination;
    std::string error;
    if (!records::parseDestination(request.record, destination, error))
        return answer.failed(error);
    return request.recordsSync ? syncCommand(destination, answer, stop)
                               : listCommand(request, destination, answer, stop);
}
