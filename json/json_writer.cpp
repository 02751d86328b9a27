/*
 * Turns JSON values into output text, repairing strings that are not UTF-8 first. text and line
 * both send the value through withValidUtf8, which walks arrays and objects recursively and hands
 * every string and key to validUtf8. The caller's value is left alone, since a repaired copy is
 * built.
 */
#include "json_writer.h"

#include "image_formats.h"

#include <cstdint>
#include <cstdio>

namespace json_writer {

std::string validUtf8(const std::string& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::string valid;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = image::utf8SequenceAt(data, bytes.size(), at);
        if (length == 0) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", data[at]);
            valid += escaped;
            // Steps over one byte only, so a valid sequence right after a bad byte is still kept
            // whole.
            ++at;
        } else {
            valid.append(bytes, at, length);
            at += length;
        }
    }
    return valid;
}

nlohmann::json withValidUtf8(const nlohmann::json& object) {
    if (object.is_string())
        return validUtf8(object.get_ref<const std::string&>());
    if (object.is_array()) {
        nlohmann::json valid = nlohmann::json::array();
        for (const nlohmann::json& element : object)
            valid.push_back(withValidUtf8(element));
        return valid;
    }
    if (object.is_object()) {
        nlohmann::json valid = nlohmann::json::object();
        for (const auto& [key, value] : object.items())
            valid[validUtf8(key)] = withValidUtf8(value);
        return valid;
    }
    // Numbers, booleans and null hold no text and are copied as they are.
    return object;
}

std::string text(const nlohmann::json& object) {
    return withValidUtf8(object).dump(2) + "\n";
}

std::string line(const nlohmann::json& object) {
    return withValidUtf8(object).dump() + "\n";
}

} // namespace json_writer
