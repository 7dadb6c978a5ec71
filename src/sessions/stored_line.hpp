#pragma once
// The line a message is saved as, held within the largest line a session file
// holds, so that every line saving writes is read back as a line.
#include <string>

#include "llm/chat_message.hpp"

namespace vantu::sessions {

// The record of `message` (never its reasoning_content) with `added` (its
// "timestamp") as one line of JSON text of at most kLargestLineBytes. A message
// whose line would be longer keeps the start of its content that fits, followed
// by a note of how much was left out. Throws std::runtime_error when even its
// other members pass the bound (no reply brings that much).
std::string stored_line(const llm::ChatMessage& message, const llm::ChatMessage::AddedMember* added);

}  // namespace vantu::sessions
