#pragma once
// A memory store that keeps no files: each operation is one request to the
// backend memory service, authorised by a key given at creation. Complete but
// idle: nothing in the program creates one. Every failure of an exchange
// (transport, status outside 2xx, a body that is not JSON) reads as no answer.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "memory/memory_store.hpp"

namespace vantu::memory {

class APIMemoryStore : public MemoryStore {
public:
    APIMemoryStore(const std::string& base_url, std::string api_key);

    std::string read(const std::string& scope, const std::string& topic = "MEMORY",
                     const OptionalText& project_id = std::nullopt) override;
    // Fills only `saved`: the service does its own appending and capping.
    WriteOutcome write(const std::string& scope, const std::string& topic, const std::string& content,
                       const OptionalText& project_id = std::nullopt, const std::string& mode = "replace") override;
    Json search(const std::string& query, const OptionalText& scope = std::nullopt,
                const OptionalText& project_id = std::nullopt) override;
    Json list(const OptionalText& scope = std::nullopt, const OptionalText& project_id = std::nullopt) override;
    bool remove(const std::string& scope, const std::string& topic,
                const OptionalText& project_id = std::nullopt) override;

    // One request to base_url + "/api/v1/memory" + path (already encoded), 10 s.
    std::optional<Json> request(const std::string& method, const std::string& path,
                                const std::optional<Json>& json = std::nullopt) const;

    const std::string base_url;

private:
    const std::string api_key_;
    const common::HttpHeaders headers_;
};

}  // namespace vantu::memory
