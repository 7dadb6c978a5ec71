/*
 * Runs two tools, a web search and a page extraction, each as a chain of providers tried in turn
 * until one gives an answer. Each provider's reply is rebuilt into a flat JSON record with a
 * success flag, results, a count and a provider name, so the caller reads one shape whoever
 * answered. Errors travel as exceptions inside a stage; the stage's end turns them into a printed
 * line and the next provider, or into a failure record when none is left. The settings hold keys
 * as functions, called at the moment of use, and decide which stages run at all.
 */
#include "search/web_search.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/http.hpp"
#include "common/json_read.hpp"
#include "common/printed_form.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "search/duckduckgo_client.hpp"
#include "search/failure_record.hpp"
#include "search/tavily_client.hpp"
#include "search/web_limits.hpp"
#include "tools/tool_arguments.hpp"
#include "tools/tools.hpp"
#include "ui/terminal.hpp"

namespace vantu::search {

namespace {

using common::is_truthy;
using common::Json;

// Only the error goes through printable_error_text; the prefix and suffix are printed as they are,
// so they must stay the program's own words and never carry remote text.
void print_fallback_line(const std::string& prefix, const std::string& error, const std::string& suffix) {
    ui::print_out(prefix + printable_error_text(error) + suffix + "\n");
}

// The crawl service's decoded answer; nothing when the stage is skipped, refused
// (silently) or failed (with its fallback line).
std::optional<Json> ask_crawl_service(const WebToolSettings& settings, const std::string& path, const Json& body,
                                      double timeout, const std::string& failure_prefix) {
    // This test comes first so that no key is resolved when there is no address to send it to.
    if (settings.crawl_url.empty()) return std::nullopt;
    const std::string key = settings.crawl_key();
    if (key.empty()) return std::nullopt;
    try {
        common::HttpRequest request;
        request.method = "POST";
        request.url = settings.crawl_url + path;
        request.headers = common::bearer_json_headers(key);
        request.body = common::dumps(body);
        request.timeout = timeout;
        request.max_body_bytes = kWebBodyLimitBytes;
        // The body is kept up to the limit, and body_too_large below tells a cut answer from a
        // whole one.
        request.keep_body_up_to_limit = true;
        const common::HttpResponse response = common::http_request(request);
        if (!response.error.empty()) throw std::runtime_error(response.error);
        // A refusal prints nothing. It is tested before the size and the JSON, so a refusal with a
        // huge or non-JSON body stays silent too.
        if (response.status >= 400) return std::nullopt;
        // Tested before parsing, so that a cut answer is reported by its length and not as broken
        // JSON.
        if (response.body_too_large)
            throw std::runtime_error(std::string("the answer is longer than ") + kWebBodyLimitText);
        bool decoded = false;
        Json answer = common::try_parse_json(response.body, &decoded);
        if (!decoded) throw std::runtime_error("the answer is not JSON");
        // The record builders look fields up with contains(), which is false for anything but an
        // object. Without this check a list would pass as a successful search with no results, and
        // the chain would end there.
        if (!answer.is_object())
            throw std::runtime_error("the answer is a JSON " + std::string(answer.type_name()) + ", not an object");
        return answer;
    } catch (const std::exception& error) {
        print_fallback_line(failure_prefix, error.what(), ", trying fallback...");
        return std::nullopt;
    }
}

// Neither the key object's text nor the maker key the crawl stage would send
// may reach Tavily.
std::optional<std::string> usable_tavily_key(const WebToolSettings& settings) {
    if (!settings.tavily_key || settings.tavily_key->empty()) return std::nullopt;
    // A match counts as having no key: the search moves on to DuckDuckGo and the extraction
    // reports itself unavailable. Both functions are called here, outside the callers' try blocks,
    // so both must be set whenever a Tavily key is.
    if (*settings.tavily_key == settings.user_key() || *settings.tavily_key == settings.crawl_key())
        return std::nullopt;
    return settings.tavily_key;
}

// Returns a reference, either into the record or to the fallback, and copies nothing. A temporary
// fallback lives only to the end of the calling statement, so such a result must be copied or
// tested at once. The fallback stands in for a missing field only: a field that is present but
// null comes back as null.
const Json& object_field(const Json& record, const char* name, const Json& fallback) {
    return record.contains(name) ? record[name] : fallback;
}

// A field's fallback that outlives any reference taken to it.
const Json& empty_list() {
    // Made once and never destroyed, so references to it hold until the process ends.
    static const Json* empty = new Json(Json::array());
    return *empty;
}

// The value itself once checked: a large answer is read in place, never copied.
const Json& require_object(const Json& value, const char* what) {
    // The message names the kind found, for example "Tavily's answer is a JSON array, not an
    // object". It ends as a fallback line in the search and as a failure record in the extraction.
    if (!value.is_object()) {
        throw std::runtime_error(std::string(what) + " is a JSON " + value.type_name() + ", not an object");
    }
    return value;
}

// Callers pass an empty list for a missing field, so missing results count as none, while a
// results field that is null throws here.
const Json& require_list(const Json& value, const char* what) {
    if (!value.is_array())
        throw std::runtime_error(std::string(what) + " is a JSON " + value.type_name() + ", not a list");
    return value;
}

// ---- web_search ----

Json crawl_search_record(const Json& query, const Json& answer) {
    Json record = Json::object();
    record["success"] = true;
    record["query"] = query;
    record["results"] = object_field(answer, "results", Json::array());
    record["answer"] = object_field(answer, "answer", nullptr);
    // The count is the service's own figure, not the length of the results; an answer without one
    // gives 0.
    record["count"] = object_field(answer, "count", 0);
    record["provider"] = "ferrolt-crawl";
    return record;
}

Json tavily_search_parameters(const Json& args) {
    Json p = Json::object();
    p["query"] = tools::argument(args, "query");
    p["max_results"] = tools::argument_or(args, "max_results", 5);
    p["search_depth"] = tools::argument_or(args, "search_depth", "basic");
    p["topic"] = tools::argument_or(args, "topic", "general");
    for (const char* name : {"time_range", "start_date", "end_date"}) {
        // Optional arguments are left out of the request unless they carry something. Reading a
        // const object with operator[] requires the key to exist, so the value is read only past
        // this test.
        if (is_truthy(tools::argument(args, name))) p[name] = args[name];
    }
    // Tested for null alone, so a days value of 0 is still sent.
    if (!tools::argument(args, "days").is_null()) p["days"] = args["days"];
    for (const char* name :
         {"include_domains", "exclude_domains", "include_answer", "include_raw_content", "include_images", "country"}) {
        if (is_truthy(tools::argument(args, name))) p[name] = args[name];
    }
    return p;
}

Json tavily_search_record(const Json& args, const Json& reply) {
    const Json& answer = require_object(reply, "Tavily's answer");
    const bool want_raw = is_truthy(tools::argument(args, "include_raw_content"));
    const bool want_images = is_truthy(tools::argument_or(args, "include_images", false));
    Json items = Json::array();
    // The fallback must be empty_list() and not a temporary: the loop holds a reference to the
    // list through every pass. One result that is not an object throws and gives up the whole
    // answer, so the search goes on to DuckDuckGo instead of returning part of it.
    for (const Json& r : require_list(object_field(answer, "results", empty_list()), "Tavily's results")) {
        require_object(r, "A Tavily result");
        Json item = Json::object();
        item["title"] = object_field(r, "title", "");
        item["url"] = object_field(r, "url", "");
        item["snippet"] = object_field(r, "content", "");
        // Raw text and images need both sides: the caller asked for them and the reply holds them.
        // Otherwise the item has no such field, rather than an empty one.
        if (want_raw && is_truthy(object_field(r, "raw_content", nullptr))) item["raw_content"] = r["raw_content"];
        if (want_images && is_truthy(object_field(r, "images", nullptr))) item["images"] = r["images"];
        items.push_back(std::move(item));
    }
    Json record = Json::object();
    record["success"] = true;
    record["query"] = tools::argument(args, "query");
    record["results"] = std::move(items);
    record["count"] = record["results"].size();
    record["provider"] = "tavily";
    record["search_depth"] = tools::argument_or(args, "search_depth", "basic");
    if (is_truthy(tools::argument(args, "include_answer")) && is_truthy(object_field(answer, "answer", nullptr))) {
        record["answer"] = answer["answer"];
    }
    if (want_images && is_truthy(object_field(answer, "images", nullptr))) record["images"] = answer["images"];
    return record;
}

// A whole number is taken as it is and a fraction is cut toward zero, so 7.9 gives 7. Any other
// kind, the text "5" included, gives nothing, and the client is called without a number.
std::optional<long long> max_results_of(const Json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number()) return static_cast<long long>(value.get<double>());
    return std::nullopt;
}

Json duckduckgo_record(const Json& args, const WebToolSettings& settings) {
    const Json query = tools::argument(args, "query");
    const DuckDuckGoClient client(settings.duckduckgo_url);
    const DuckDuckGoSearch found =
        client.text(common::str_of(query), max_results_of(tools::argument_or(args, "max_results", 5)));
    Json items = Json::array();
    for (const DuckDuckGoResult& result : found.results) {
        // One result without an address fails the whole search. This is the last provider, so
        // web_search turns the error into a failure record.
        if (!result.href) throw std::runtime_error("DuckDuckGo result without 'href'");
        items.push_back(Json{{"title", result.title}, {"url", *result.href}, {"snippet", result.body}});
    }
    Json record = Json::object();
    record["success"] = true;
    record["query"] = query;
    record["results"] = std::move(items);
    record["count"] = record["results"].size();
    record["provider"] = "duckduckgo";
    std::vector<std::string> notes;
    // Each limit that was hit adds its own sentence, so one record can carry several and the model
    // can tell a short list from a complete one.
    if (found.page_tags_cut) {
        notes.push_back("A result page held more tags than a page is read for; the results past them were not read.");
    }
    if (found.page_cut) {
        notes.push_back(std::string("A result page was longer than ") + kWebBodyLimitText +
                        "; the results past its first " + kWebBodyLimitText + " were not read.");
    }
    if (found.results_cut) {
        notes.push_back(std::string("The results reached ") + kMaxDuckduckgoResultText +
                        "; the ones after them were not collected.");
    }
    if (found.page_limit_reached) {
        notes.push_back("More results were offered; the search stops after " + std::to_string(kMaxDuckduckgoPages) +
                        " result pages.");
    }
    // Only limits that stopped the collecting set this flag. A page cut by its size or its tags
    // leaves a note but no flag.
    if (found.results_cut || found.page_limit_reached) record["truncated"] = true;
    if (!notes.empty()) record["note"] = common::join(notes, " ");
    return record;
}

// ---- tavily_extract ----

Json url_list_of(const Json& urls) { return urls.is_array() ? urls : Json::array({urls}); }

Json crawl_extract_record(const Json& answer) {
    Json record = Json::object();
    record["success"] = true;
    record["results"] = object_field(answer, "results", Json::array());
    record["count"] = object_field(answer, "count", 0);
    record["provider"] = "ferrolt-crawl";
    return record;
}

Json tavily_extract_parameters(const Json& args, const Json& url_list) {
    Json p = Json::object();
    p["urls"] = url_list;
    // Whatever truthy value the caller gave, a plain true is sent; otherwise the field is left
    // out.
    if (is_truthy(tools::argument_or(args, "include_images", false))) p["include_images"] = true;
    for (const char* name : {"extract_depth", "format"}) {
        if (is_truthy(tools::argument(args, name))) p[name] = args[name];
    }
    return p;
}

// Takes the first of the four fields that holds something, raw text before the rest. A page with a
// null raw_content and a content of "abc" gives "abc"; a page with none of them gives an empty
// text and still counts as a result.
Json page_content(const Json& page) {
    for (const char* name : {"raw_content", "content", "text", "body"}) {
        if (is_truthy(object_field(page, name, nullptr))) return page[name];
    }
    return "";
}

Json tavily_extract_record(const Json& args, const Json& reply) {
    // Tested before the shape checks, so an empty reply gets its own advice instead of an error
    // about its JSON type.
    if (!is_truthy(reply)) {
        return failure_record("Empty response from Tavily API",
                              "The API returned no data. Check your API credits or URL accessibility.");
    }
    // The reply may be the list of pages itself or an object holding it under results. Either way
    // this is a reference into the reply or to the lasting empty list, so large pages are not
    // copied here.
    const Json& pages =
        reply.is_array() ? reply
                         : require_list(object_field(require_object(reply, "Tavily's answer"), "results", empty_list()),
                                        "Tavily's results");
    if (pages.empty()) {
        Json record = failure_record("No content extracted",
                                     "The URLs may be blocked, require authentication, or Tavily couldn't extract "
                                     "content. Try different URLs or check if the page is accessible.");
        // The start of the reply, at most 500 characters of its JSON text, goes along so that the
        // reason for the missing pages may be read from it.
        record["raw_response"] = common::cp_prefix(common::dumps(reply), 500);
        return record;
    }
    const bool want_images = is_truthy(tools::argument_or(args, "include_images", false));
    Json items = Json::array();
    for (const Json& page : pages) {
        require_object(page, "A Tavily page");
        Json item = Json::object();
        item["url"] = object_field(page, "url", "");
        item["content"] = page_content(page);
        if (want_images && is_truthy(object_field(page, "images", nullptr))) item["images"] = page["images"];
        items.push_back(std::move(item));
    }
    Json record = Json::object();
    record["success"] = true;
    // Counted before the move, which leaves items empty.
    const std::size_t count = items.size();
    record["results"] = std::move(items);
    record["count"] = count;
    record["provider"] = "tavily_extract";
    return record;
}

}  // namespace

WebToolSettings web_tool_settings(const engine::Settings& settings, const engine::Environment& env) {
    WebToolSettings web;
    web.crawl_url = settings.FERROLT_CRAWL_URL;
    // The lambda holds its own copy of the key object, because it outlives the settings reference;
    // the text is resolved only when the lambda is called.
    const engine::LazyKey key = settings.FERROLT_API_KEY;
    web.user_key = [key] { return key.str(); };
    // The environment is asked, not the settings, because the address in the settings does not
    // tell whether the user chose it.
    const bool users_own_crawl_service = env("FERROLT_CRAWL_URL").has_value();
    if (settings.USE_SELF_HOSTED && !users_own_crawl_service) {
        // When no key is found this gives an empty text, on which ask_crawl_service skips the
        // stage. The environment is captured by value, since the function is called long after
        // this one returns.
        web.crawl_key = [env] { return engine::resolve_ferrolt_api_key(false, env).value_or(""); };
    } else {
        web.crawl_key = web.user_key;
    }
    web.tavily_key = settings.TAVILY_API_KEY;
    web.tavily_url = settings.VANTU_TAVILY_URL;
    web.duckduckgo_url = settings.VANTU_DUCKDUCKGO_URL;
    return web;
}

const WebToolSettings& process_web_tool_settings() {
    // The addresses and the Tavily key are copied at the first call and stay fixed afterwards;
    // user_key and crawl_key are still resolved at each use. The object is never destroyed.
    static const WebToolSettings* web =
        new WebToolSettings(web_tool_settings(engine::settings(), engine::process_environment()));
    return *web;
}

std::string printable_error_text(const std::string& text) {
    // Cleaned first and cut second, so the limit holds for the text as it is printed, even where
    // cleaning changes its length.
    return common::cp_prefix(common::terminal_safe_line(text), kFallbackErrorLimit);
}

Json web_search(const Json& args, const WebToolSettings& settings) {
    const Json query = tools::argument(args, "query");
    Json crawl_body = Json::object();
    crawl_body["query"] = query;
    crawl_body["max_results"] = tools::argument_or(args, "max_results", 5);
    crawl_body["search_depth"] = tools::argument_or(args, "search_depth", "basic");
    // Unlike the Tavily request, this body always carries these three fields, whatever their
    // values.
    crawl_body["include_answer"] = tools::argument(args, "include_answer");
    crawl_body["include_domains"] = tools::argument(args, "include_domains");
    crawl_body["exclude_domains"] = tools::argument(args, "exclude_domains");
    // Any JSON object from the crawl service ends the chain, even one with no results; the other
    // providers are asked only when this stage gives nothing.
    if (std::optional<Json> answer = ask_crawl_service(settings, "/v1/search", crawl_body, kCrawlSearchTimeoutSeconds,
                                                       "Ferrolt Crawl failed: ")) {
        return crawl_search_record(query, *answer);
    }
    if (std::optional<std::string> key = usable_tavily_key(settings)) {
        // Building the request and the record also happens inside the try, so a reply of the wrong
        // shape leads to DuckDuckGo just as a failed call does.
        try {
            const TavilyClient client(*key, settings.tavily_url);
            return tavily_search_record(args, client.search(tavily_search_parameters(args)));
        } catch (const std::exception& error) {
            print_fallback_line("Tavily Search failed: ", error.what(), ", falling back to DuckDuckGo");
        }
    }
    try {
        return duckduckgo_record(args, settings);
    } catch (const std::exception& error) {
        return failure_record(error.what());
    }
}

Json tavily_extract(const Json& args, const WebToolSettings& settings) {
    // A single address becomes a list of one here, so both providers are sent the same list.
    const Json url_list = url_list_of(tools::argument(args, "urls"));
    Json crawl_body = Json::object();
    crawl_body["urls"] = url_list;
    crawl_body["include_images"] = tools::argument_or(args, "include_images", false);
    if (std::optional<Json> answer = ask_crawl_service(settings, "/v1/extract", crawl_body, kCrawlExtractTimeoutSeconds,
                                                       "Ferrolt Crawl extract failed: ")) {
        return crawl_extract_record(*answer);
    }
    const std::optional<std::string> key = usable_tavily_key(settings);
    // The extraction has no keyless provider to end on, so without a usable Tavily key it stops
    // here.
    if (!key) {
        return failure_record("Extract service unavailable",
                              "Ferrolt Crawl not reachable and no TAVILY_API_KEY configured");
    }
    try {
        const TavilyClient client(*key, settings.tavily_url);
        return tavily_extract_record(args, client.extract(tavily_extract_parameters(args, url_list)));
    } catch (const std::exception& error) {
        return failure_record(error.what(),
                              "Tavily extract failed. This could be due to: API key issues, rate limiting, or "
                              "invalid URLs. Error details above.");
    }
}

Json web_search_tool(const Json& args) { return web_search(args, process_web_tool_settings()); }

Json tavily_extract_tool(const Json& args) { return tavily_extract(args, process_web_tool_settings()); }

void register_web_tools() {
    using tools::ArgType;
    // The functions above look arguments up by these exact names, so a name changed here must
    // change there too.
    tools::register_tool({"web_search",
                          {{"query", ArgType::String, true},
                           {"max_results", ArgType::Integer},
                           {"search_depth", ArgType::String},
                           {"topic", ArgType::String},
                           {"time_range", ArgType::String},
                           {"start_date", ArgType::String},
                           {"end_date", ArgType::String},
                           {"days", ArgType::Integer},
                           {"include_domains", ArgType::Array},
                           {"exclude_domains", ArgType::Array},
                           {"include_answer", ArgType::String},
                           {"include_raw_content", ArgType::String},
                           {"include_images", ArgType::Boolean},
                           {"country", ArgType::String}},
                          web_search_tool});
    // The urls argument takes any type because url_list_of accepts both a single address and a
    // list.
    tools::register_tool({"tavily_extract",
                          {{"urls", ArgType::Any, true},
                           {"include_images", ArgType::Boolean},
                           {"extract_depth", ArgType::String},
                           {"format", ArgType::String}},
                          tavily_extract_tool});
}

}  // namespace vantu::search
