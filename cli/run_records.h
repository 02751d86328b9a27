// The records of a command's runs, made from what the runs brought, kept where --record (or
// TAVIKFLASH_RECORD) says. A run's outcome is printed before its record is kept: the result
// never waits on the database, and a record that could not be stored changes no exit status.
#pragma once

#include "command_line.h"
#include "image_formats.h"
#include "module_runs.h"
#include "run_record.h"

#include <chrono>
#include <string>

// What every record of one command shares: the image, the protocol, the station.
class RunRecords {
  public:
    RunRecords(const Request& request, const image::Image& image);

    // The record of a run on a module that started at started and took result.seconds.
    records::RunRecord recordOf(const std::string& serial, const RunResult& result,
                                std::chrono::system_clock::time_point started) const;

  private:
    records::RunRecord shared;
};

// Keeps the records now, each failure to store one said on standard error.
void keepRecords(const std::string& destination, const std::vector<records::RunRecord>& runs);
