#pragma once
// The memory store interface: topics (named notes) in the scopes "global" and
// "project", a project named by its project id (the project path). The memory
// tools, the prompt block and the merge reach a store only through it.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"

namespace vantu::memory {

using OptionalText = std::optional<std::string>;

// What a write did. A global text over 100 lines is stored cut: the caller is
// told how many lines were dropped, and an append of which nothing would be
// kept stores nothing at all.
struct WriteOutcome {
    bool saved = false;
    std::size_t lines_dropped = 0;
    bool appended_nothing = false;
    // Why the topic's lock could not be taken, when that is what failed.
    std::string lock_error;
};

class MemoryStore {
public:
    virtual ~MemoryStore() = default;
    // The topic's whole text; empty when there is none.
    virtual std::string read(const std::string& scope, const std::string& topic = "MEMORY",
                             const OptionalText& project_id = std::nullopt) = 0;
    // True when the topic exists but its bytes are not UTF-8 text: `read` then
    // gives the empty text, which must not be taken for a topic that is missing.
    virtual bool holds_undecodable_text(const std::string& /*scope*/, const std::string& /*topic*/,
                                        const OptionalText& /*project_id*/ = std::nullopt) {
        return false;
    }
    virtual WriteOutcome write(const std::string& scope, const std::string& topic, const std::string& content,
                               const OptionalText& project_id = std::nullopt, const std::string& mode = "replace") = 0;
    // One record per matching topic; an absent scope means both.
    virtual Json search(const std::string& query, const OptionalText& scope = std::nullopt,
                        const OptionalText& project_id = std::nullopt) = 0;
    // One record per topic; an absent scope means both.
    virtual Json list(const OptionalText& scope = std::nullopt, const OptionalText& project_id = std::nullopt) = 0;
    // The interface's `delete` (a reserved word here): true when a topic was removed.
    virtual bool remove(const std::string& scope, const std::string& topic,
                        const OptionalText& project_id = std::nullopt) = 0;
};

}  // namespace vantu::memory
