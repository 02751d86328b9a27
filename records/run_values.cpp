/*
 * Makes the values that records are kept and searched by: run ids, UTC times and hexadecimal text.
 * The time functions share one form: utcText writes fixed-width fields from year down to
 * milliseconds, and normalizeTime turns what a person typed into a prefix of that form, so the two
 * can be compared as text.
 */
#include "run_record.h"

#include "platform.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <regex>

namespace records {

std::string newRunId() {
    std::random_device source;
    unsigned char bits[16];
    for (unsigned char& byte : bits)
        byte = static_cast<unsigned char>(source());
    // The upper half of the byte is replaced: 0xAB becomes 0x4B.
    bits[6] = static_cast<unsigned char>((bits[6] & 0x0F) | 0x40); // version 4: random
    bits[8] = static_cast<unsigned char>((bits[8] & 0x3F) | 0x80); // the RFC 4122 variant
    // 32 hexadecimal digits, 4 hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bits[0],
                  bits[1], bits[2], bits[3], bits[4], bits[5], bits[6], bits[7], bits[8], bits[9],
                  bits[10], bits[11], bits[12], bits[13], bits[14], bits[15]);
    return text;
}

std::string utcNow() {
    return utcText(std::chrono::system_clock::now());
}

std::string utcText(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const std::time_t seconds = system_clock::to_time_t(now);
    // What is left over from whole seconds: 61234 ms gives 234.
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::tm utc = platform::utcCalendar(seconds);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

namespace {

// 2000 is a leap year, 1900 is not.
bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must already be 1 to 12, as it indexes the table.
int daysIn(int year, int month) {
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : DAYS[month - 1];
}

// A part left out counts as 0, which passes the range checks. The pattern allows four digits at
// most, so stoi cannot overflow.
int number(const std::ssub_match& digits) {
    return digits.matched ? std::stoi(digits.str()) : 0;
}

} // namespace

bool normalizeTime(const std::string& text, std::string& out) {
    // Groups: 1 the day (2 year, 3 month, 4 day), 5 the time (6 hours, 7 minutes, 8 seconds).
    static const std::regex form(
        R"(((\d{4})-(\d{2})-(\d{2}))(?:[T ]((\d{2}):(\d{2})(?::(\d{2})(?:\.\d{1,3})?)?))?Z?)");
    std::smatch parts;
    if (!std::regex_match(text, parts, form))
        return false;
    const int year = number(parts[2]), month = number(parts[3]), day = number(parts[4]);
    // The month is checked before daysIn uses it. Hour 24 and second 60 are refused.
    if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || number(parts[6]) > 23 ||
        number(parts[7]) > 59 || number(parts[8]) > 59)
        return false;
    // Written only after every check, so a refused text leaves out as it was. "2026-12-17 13:05Z"
    // gives "2026-12-17T13:05": the Z is dropped, since it would end the prefix too early, but
    // typed fractions stay.
    out = parts[1].str();
    if (parts[5].matched)
        out += "T" + parts[5].str();
    return true;
}

std::string hexText(const unsigned char* bytes, std::size_t length) {
    std::string hex;
    for (std::size_t i = 0; i < length; ++i) {
        // Two digits and the terminating null; 0x0A gives "0a".
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        hex += pair;
    }
    return hex;
}

} // namespace records
