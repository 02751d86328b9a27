/*
 * Decodes an image file and prints what it holds, as text or as JSON, with no device involved.
 * inspectFile loads it once, and both reports then walk the same segments and take their problems
 * from problemsOf, so that they agree. With no flash identified, the largest part in the table
 * sets the size limit.
 */
#include "inspect.h"

#include "bitstream_report.h"
#include "hex_text.h"
#include "image_formats.h"
#include "json_result.h"
#include "json_writer.h"
#include "part_table.h"
#include "run_status.h"
#include "start_checks.h"

#include <cstdio>
#include <iostream>

using nlohmann::json;

namespace {

// Indexed by the enum's value: the order must follow image::Format, and a new format needs an
// entry here and in formatKey, or the index runs past the array.
const char* formatText(image::Format format) {
    constexpr const char* NAMES[] = {"raw binary", "Xilinx .bit", "Intel HEX .mcs"};
    return NAMES[static_cast<int>(format)];
}

const char* formatKey(image::Format format) {
    constexpr const char* KEYS[] = {"raw", "bit", "mcs"};
    return KEYS[static_cast<int>(format)];
}

std::vector<ReportLine> headerLines(const image::Image& loaded) {
    if (loaded.format != image::Format::Bit)
        return {};
    return {{"design", loaded.design},
            {"part", loaded.part},
            {"date", loaded.date + " " + loaded.time},
            {"bitstream", std::to_string(loaded.bytes.size()) + " bytes"}};
}

std::vector<std::string> problemsOf(const image::Image& loaded) {
    return image::startProblems(loaded, image::MissingSync::AnyFormat, flash::largestPartSize());
}

std::vector<ReportLine> problemLines(const std::vector<std::string>& problems) {
    if (problems.empty())
        return {{"kintex-7", "starts from it"}};
    std::vector<ReportLine> lines;
    // Only the first problem carries the label; a second one gets an empty label, so that it reads
    // as a continuation.
    for (const std::string& problem : problems)
        lines.push_back({lines.empty() ? "kintex-7" : "", "does not start: " + problem});
    return lines;
}

void printReport(const Request& request, const image::Image& loaded) {
    std::printf("%-16s %s (%s)\n", "file:", request.path.c_str(), formatText(loaded.format));
    printLines(headerLines(loaded));
    for (const image::Segment& segment : loaded.segments) {
        // A single segment at 0 gets no data line; a single one at 0x400000 does, and so does each
        // of several.
        if (loaded.segments.size() > 1 || segment.address != 0)
            std::printf("%-16s %u bytes at %s\n", "data:", segment.length,
                        image::hexAddress(segment.address).c_str());
        printLines(bitstreamLines(image::readSegment(loaded, segment), segment.address),
                   loaded.segments.size() > 1 ? "  " : "");
    }
    printLines(problemLines(problemsOf(loaded)));
}

json reportJson(const Request& request, const image::Image& loaded) {
    json images = json::array();
    for (const image::Segment& segment : loaded.segments) {
        json entry = bitstreamJson(image::readSegment(loaded, segment), segment.address);
        entry["length"] = segment.length;
        images.push_back(entry);
    }
    // Problems do not alter the status: a file that decodes but would not start is still reported
    // as Done.
    json object = {{"command", "inspect"}, {"status", exitStatusOf(RunStatus::Done)},
                   {"path", request.path}, {"format", formatKey(loaded.format)},
                   {"images", images},     {"problems", problemsOf(loaded)}};
    if (loaded.format == image::Format::Bit)
        object["header"] = {{"design", loaded.design},
                            {"part", loaded.part},
                            {"date", loaded.date},
                            {"time", loaded.time},
                            {"bitstream_bytes", loaded.bytes.size()}};
    return object;
}

} // namespace

RunStatus inspectFile(const Request& request) {
    image::Image loaded;
    std::string error;
    if (!image::loadImage(request.path, flash::largestPartSize(), loaded, error)) {
        // The error goes to stderr in both modes, which leaves stdout to the JSON alone.
        std::fprintf(stderr, "tavikflash: %s\n", error.c_str());
        if (request.json)
            std::cout << json_writer::text(failureJson("inspect", RunStatus::Usage, error));
        return RunStatus::Usage;
    }
    if (request.json)
        std::cout << json_writer::text(reportJson(request, loaded));
    else
        printReport(request, loaded);
    return RunStatus::Done;
}
