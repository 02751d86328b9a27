#include "records_command.h"

#include "exit_status.h"
#include "json_result.h"
#include "json_writer.h"
#include "record_text.h"
#include "recorder.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace {

int failed(const Request& request, const std::string& message) {
    std::fprintf(stderr, "tavikflash: %s\n", message.c_str());
    if (request.json)
        std::cout << json_writer::text(failureJson("records", EXIT_USAGE, message));
    return EXIT_USAGE;
}

int syncCommand(const Request& request) {
    const records::SyncResult sync = records::sendUnsent(request.record);
    if (!sync.reached)
        return failed(request, "nothing sent: " + sync.error);
    const std::string sent =
        "sent " + std::to_string(sync.sent) + " waiting record" + (sync.sent == 1 ? "" : "s");
    if (sync.left != 0)
        return failed(request,
                      sent + "; " + std::to_string(sync.left) + " still waiting: " + sync.error);
    if (!request.quiet)
        std::fprintf(stderr, "tavikflash: %s\n", sent.c_str());
    return EXIT_DONE;
}

} // namespace

int recordsCommand(const Request& request) {
    if (request.recordsSync)
        return syncCommand(request);
    std::string error;
    // A listing makes no file: a mistyped name would otherwise show an empty store.
    if (!records::isServerAddress(request.record) && ::access(request.record.c_str(), F_OK) != 0)
        return failed(request, request.record + ": no such records file");
    const std::unique_ptr<records::Store> store = records::isServerAddress(request.record)
                                                      ? records::openPostgres(request.record, error)
                                                      : records::openSqlite(request.record, error);
    std::vector<records::RunRecord> runs;
    if (store == nullptr || !store->list({request.device.serial, request.since}, runs, error))
        return failed(request, request.record + ": " + error);
    const std::string text = request.json  ? records::asJson(runs)
                             : request.csv ? records::asCsv(runs)
                                           : records::asTable(runs);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return EXIT_DONE;
}
