// JSON as every command writes it. JSON text must be UTF-8, and nlohmann's writer throws on any
// other byte; texts from outside (a Latin-1 file name, a .bit file's design field, a serial, a
// record read back from a store) are made valid first: a byte that starts no UTF-8 sequence
// becomes the four characters \xHH, the same everywhere, so that one input reads the same in
// every command's output and in the records.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace json_writer {

// The bytes as valid UTF-8: each one that starts no UTF-8 sequence as \xHH (upper-case hex).
std::string validUtf8(const std::string& bytes);

// The object, its keys and texts made valid UTF-8 at every depth.
nlohmann::json withValidUtf8(const nlohmann::json& object);

// The object's text, indented by two, with a closing newline; never throws for what any text
// holds.
std::string text(const nlohmann::json& object);

// The same on one line: one object of a stream of them, such as a station's events.
std::string line(const nlohmann::json& object);

} // namespace json_writer
