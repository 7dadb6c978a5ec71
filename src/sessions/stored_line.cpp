#include "sessions/stored_line.hpp"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "sessions/session_file.hpp"

namespace vantu::sessions {

namespace {

// A byte of text takes at most this many in a line: a control character stands as \u00XX.
constexpr std::size_t kMostEscapedBytes = 6;
// Fits tried at the text's own rate before the share that always fits.
constexpr int kTries = 3;

std::string too_large_note(std::size_t left_out) {
    return "\n[" + std::to_string(left_out) +
           " more bytes of this message were left out: it was too large to keep in the session file]";
}

}  // namespace

std::string stored_line(const llm::ChatMessage& message, const llm::ChatMessage::AddedMember* added) {
    std::string line = message.to_json_text(false, added);
    if (line.size() <= kLargestLineBytes) return line;
    const std::size_t whole = line.size();
    line.clear();
    line.shrink_to_fit();

    const std::string text = message.content.is_string() ? message.text() : common::dumps(message.content);
    const std::size_t bare = message.with_content(Json("")).to_json_text(false, added).size();
    const std::size_t note_room = kMostEscapedBytes * too_large_note(text.size()).size();
    const std::size_t room = kLargestLineBytes > bare + note_room ? (kLargestLineBytes - bare - note_room) : 0;
    // As much as fits at the text's own rate of escapes, a few tries down to the
    // share that fits whatever the text holds.
    std::size_t wanted = text.size();
    std::size_t escaped = whole - bare;  // what `wanted` bytes of it take
    for (int attempt = 0;; ++attempt) {
        wanted = attempt == kTries ? room / kMostEscapedBytes
                                   : static_cast<std::size_t>(0.98 * static_cast<double>(wanted) *
                                                              static_cast<double>(room) / static_cast<double>(escaped));
        std::string kept = text.substr(0, std::min(wanted, text.size()));
        kept.resize(kept.size() - common::incomplete_utf8_tail(kept));
        kept += too_large_note(text.size() - kept.size());
        const std::size_t shortened = kept.size();
        line = message.with_content(Json(std::move(kept))).to_json_text(false, added);
        if (line.size() <= kLargestLineBytes) return line;
        if (attempt == kTries) break;
        escaped = std::max(line.size() - bare, shortened);
        wanted = shortened;
    }
    throw std::runtime_error("the message is too large to keep in the session file (" + std::to_string(line.size()) +
                             " bytes)");
}

}  // namespace vantu::sessions
