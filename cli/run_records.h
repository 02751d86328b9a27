// The records of a command's runs, made from what the runs brought and kept where --record (or
// TAVIKFLASH_RECORD) says, local first: each is on this machine's disk before its run's result is
// said, and a server gets it from there. A record that could not be kept is said and counted;
// with --record-required its run fails.
#pragma once

#include "command_line.h"
#include "image_formats.h"
#include "module_runs.h"
#include "recorder.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class RunRecording {
  public:
    // say: a line about the records (one lost, a server out of reach), from any thread.
    RunRecording(const Request& request, const image::Image& image,
                 std::function<void(const std::string&)> say);

    // The store opened and checked, before any module is touched; false when it cannot take
    // records, with why. Without a destination there is nothing to open.
    bool open(std::string& error);
    // The record of a run that started at started and took result.seconds.
    void keep(const std::string& serial, RunResult& result,
              std::chrono::system_clock::time_point started);
    // A station's run: its record carries the run's own id and what it did in the end.
    void keep(ModuleOutcome& run);
    std::size_t lost() const { return lostRecords; }
    // What waits for a server is given a moment to go, then said.
    void close();

  private:
    // The record kept, or counted lost (with --record-required its run fails).
    void store(const records::RunRecord& record, RunResult& result);
    records::RunRecord recordOf(const std::string& serial, const RunResult& result,
                                std::chrono::system_clock::time_point started) const;

    const Request& request;
    records::RunRecord shared; // what every record of the command holds
    std::function<void(const std::string&)> say;
    std::unique_ptr<records::Recorder> recorder; // none without a destination
    std::size_t lostRecords = 0;
};
