// Records as a listing shows them: one JSON array of objects, CSV with a header line, or a table
// for people. Each column is named as the database names it.
#pragma once

#include "run_record.h"

#include <string>
#include <vector>

namespace records {

std::string asJson(const std::vector<RunRecord>& runs);
// RFC 4180: a field holding a comma, a quote or a line break is quoted, its quotes doubled.
std::string asCsv(const std::vector<RunRecord>& runs);
// Started, serial, channel, command, result, image and reason: one line each.
std::string asTable(const std::vector<RunRecord>& runs);

} // namespace records
