/*
 * Builds the small answer records and parses the short texts that desktop components share. The
 * functions keep no state and do not depend on one another.
 */
#include "desktop/records.hpp"

#include <chrono>

#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::desktop {

Json failure(const std::string& error) {
    Json record = Json::object();
    record["success"] = false;
    record["error"] = error;
    return record;
}

Json success_message(const std::string& message) {
    Json record = Json::object();
    record["success"] = true;
    record["message"] = message;
    return record;
}

// Answers none for an empty text, a lone sign, or anything but digits after the sign. The digits
// are checked first because stoll would accept "12px" as 12.
std::optional<long long> parse_whole(const std::string& text) {
    const std::string piece = common::strip(text);
    const size_t start = (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) ? 1 : 0;
    if (piece.size() <= start || piece.find_first_not_of("0123456789", start) != std::string::npos) return std::nullopt;
    try {
        return std::stoll(piece);
    } catch (const std::exception&) {
        // Reached when the number does not fit a long long.
        return std::nullopt;
    }
}

// There is one piece more than there are separators: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty piece.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return pieces;
        start = at + 1;
    }
}

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

tools::ToolParameter param(const char* name, bool required) {
    return tools::ToolParameter{name, tools::ArgType::Any, required};
}

}  // namespace vantu::desktop
