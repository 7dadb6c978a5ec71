/*
 * Maps the memory store operations onto HTTP verbs: GET reads one topic or lists them, PUT writes,
 * POST searches and DELETE removes. The public methods build a path, a query string or a JSON
 * body, hand them to request(), and reduce its optional JSON to an empty text, an empty array or
 * false when nothing usable came back. No state changes after construction, so the operations need
 * no particular order.
 */
#include "memory/api_memory_store.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"

namespace vantu::memory {

namespace {

// The paths appended later begin with a slash, so "host//" has to become "host" or the joined
// address would hold doubled slashes.
std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// An empty text counts as not given, so an empty scope or project id is left out of a request
// instead of being sent as a blank filter.
bool given(const OptionalText& text) { return text && !text->empty(); }

// Gives "" for no parameters and otherwise a text such as "?scope=global&project_id=p1". Only the
// values are encoded, so names must be plain literals.
std::string query(const std::vector<std::pair<std::string, std::string>>& parameters) {
    std::string text;
    for (const auto& [name, value] : parameters)
        text += (text.empty() ? "?" : "&") + name + "=" + common::url_encode(value);
    return text;
}

// Encoding keeps a topic such as "a/b" in one path segment, "/a%2Fb".
std::string topic_path(const std::string& topic) { return "/" + common::url_encode(topic); }

}  // namespace

// api_key_ has to stay declared before headers_ in the class: members are built in declaration
// order, and the headers are made from the key after it was moved into place.
APIMemoryStore::APIMemoryStore(const std::string& base, std::string api_key)
    : base_url(without_trailing_slashes(base)),
      api_key_(std::move(api_key)),
      headers_(common::bearer_json_headers(api_key_)) {}

std::optional<Json> APIMemoryStore::request(const std::string& method, const std::string& path,
                                            const std::optional<Json>& json) const {
    common::HttpRequest request;
    request.method = method;
    request.url = base_url + "/api/v1/memory" + path;
    request.headers = headers_;
    if (json) request.body = common::dumps(*json);
    request.timeout = 10.0;
    request.connect_timeout = 10.0;
    request.interruptible = false;
    const common::HttpResponse answer = common::http_request(request);
    if (!answer.error.empty() || answer.status < 200 || answer.status >= 300) return std::nullopt;
    // ok separates text that failed to parse from a body that is the JSON literal null. The latter
    // is returned as a value, which is why write() and remove() also test for null.
    bool ok = false;
    Json value = common::try_parse_json(answer.body, &ok);
    if (!ok) return std::nullopt;
    return value;
}

std::string APIMemoryStore::read(const std::string& scope, const std::string& topic, const OptionalText& project_id) {
    std::vector<std::pair<std::string, std::string>> parameters{{"scope", scope}};
    if (given(project_id)) parameters.emplace_back("project_id", *project_id);
    const auto answer = request("GET", topic_path(topic) + query(parameters));
    if (!answer || !answer->is_object() || !answer->contains("content")) return "";
    return common::str_of((*answer)["content"]);
}

WriteOutcome APIMemoryStore::write(const std::string& scope, const std::string& topic, const std::string& content,
                                   const OptionalText& project_id, const std::string& mode) {
    Json body = Json::object();
    body["scope"] = scope;
    body["content"] = content;
    body["mode"] = mode;
    if (given(project_id)) body["project_id"] = *project_id;
    const auto answer = request("PUT", topic_path(topic), body);
    WriteOutcome outcome;
    outcome.saved = answer && !answer->is_null();
    return outcome;
}

Json APIMemoryStore::search(const std::string& query_text, const OptionalText& scope, const OptionalText& project_id) {
    Json body = Json::object();
    body["query"] = query_text;
    if (given(scope)) body["scope"] = *scope;
    if (given(project_id)) body["project_id"] = *project_id;
    const auto answer = request("POST", "/search", body);
    // No matches and a failed exchange look the same to the caller: both are an empty array.
    if (!answer || !answer->is_object() || !answer->contains("results")) return Json::array();
    return (*answer)["results"];
}

Json APIMemoryStore::list(const OptionalText& scope, const OptionalText& project_id) {
    std::vector<std::pair<std::string, std::string>> parameters;
    if (given(scope)) parameters.emplace_back("scope", *scope);
    if (given(project_id)) parameters.emplace_back("project_id", *project_id);
    // With neither filter given, query() yields an empty text and the request goes to the bare
    // memory path.
    const auto answer = request("GET", query(parameters));
    if (!answer || !answer->is_object() || !answer->contains("memories")) return Json::array();
    return (*answer)["memories"];
}

bool APIMemoryStore::remove(const std::string& scope, const std::string& topic, const OptionalText& project_id) {
    std::vector<std::pair<std::string, std::string>> parameters{{"scope", scope}};
    if (given(project_id)) parameters.emplace_back("project_id", *project_id);
    const auto answer = request("DELETE", topic_path(topic) + query(parameters));
    return answer && !answer->is_null();
}

}  // namespace vantu::memory
