/*
 * Lets the model read, write, search and list notes through whichever store is currently bound. A
 * handler copies the bound store, checks its arguments, settles the project id, calls the store
 * outside the binding lock and wraps the answer in a record with a "success" flag. Bad arguments
 * and a missing binding come back as failure records with an error text. Registration does not
 * need a store, but until init_memory_tools has bound one the handlers answer only with that
 * failure.
 */
#include "memory/memory_tools.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "tools/tools.hpp"

namespace vantu::memory {

namespace {

const char* const kNotInitialized = "Memory system not initialized";
const char* const kNoProject = "No project context. Provide project_id or run from a project dir.";

// Guards both values below; it is held only while they are copied or replaced, so a slow store
// call does not block a rebinding.
std::mutex g_binding_mutex;
// These two objects are never deleted, so static destruction at exit does not take them away from
// a thread still using a tool.
auto* g_store = new std::shared_ptr<MemoryStore>();
auto* g_project = new std::optional<std::string>();

Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

// A text argument; absent, null, false and "" count as empty (none).
OptionalText text_arg(const Json& args, const char* name) {
    // On JSON that is not an object, find gives end(), so such arguments count as absent.
    const auto it = args.find(name);
    if (it == args.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) {
        if (it->get_ref<const std::string&>().empty()) return std::nullopt;
        return it->get<std::string>();
    }
    // Only false means none; true goes on to dump and becomes the text "true".
    if (it->is_boolean() && !it->get<bool>()) return std::nullopt;
    // Other JSON types become their JSON text: the number 42 is taken as "42".
    return it->dump();
}

// A text argument passed on as given: an empty text stays empty.
OptionalText raw_text_arg(const Json& args, const char* name) {
    // Unlike text_arg, this turns false into "false" and keeps "", so a wrong scope or mode
    // reaches the caller's check instead of passing for an omitted one.
    const auto it = args.find(name);
    if (it == args.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Tests presence first, so a true result also makes it valid to dereference the scope. The match
// is exact: "Global" is refused.
bool is_scope(const OptionalText& scope) { return scope && (*scope == "global" || *scope == "project"); }

// read and write: the given id; else the bound path in the project scope only.
OptionalText scoped_project_id(const Json& args, const std::string& scope, const OptionalText& bound) {
    // An explicit id is returned for the global scope as well; only the fallback below depends on
    // the scope.
    if (auto given = text_arg(args, "project_id")) return given;
    if (scope == "project" && bound && !bound->empty()) return bound;
    return std::nullopt;
}

// search and list: the given id, else the bound path.
OptionalText any_project_id(const Json& args, const OptionalText& bound) {
    // The scope plays no part here, since a search or list without one covers the project's notes
    // too.
    if (auto given = text_arg(args, "project_id")) return given;
    if (bound && !bound->empty()) return bound;
    return std::nullopt;
}

}  // namespace

void init_memory_tools(std::shared_ptr<MemoryStore> store, const std::optional<std::string>& project_path) {
    std::lock_guard guard(g_binding_mutex);
    *g_store = std::move(store);
    *g_project = project_path;
}

// Returns a shared owner rather than a reference, so a tool call in progress keeps its store alive
// when init_memory_tools replaces the binding.
std::shared_ptr<MemoryStore> bound_memory_store() {
    std::lock_guard guard(g_binding_mutex);
    return *g_store;
}

std::optional<std::string> bound_memory_project() {
    std::lock_guard guard(g_binding_mutex);
    return *g_project;
}

Json memory_read(const Json& args) {
    const auto store = bound_memory_store();
    if (!store) return failure(kNotInitialized);
    const OptionalText scope = raw_text_arg(args, "scope");
    if (!is_scope(scope)) return failure("scope must be 'global' or 'project'");
    // Only an absent or null topic falls back to "MEMORY"; an empty one is passed to the store as
    // it is.
    const std::string topic = raw_text_arg(args, "topic").value_or("MEMORY");
    const OptionalText project_id = scoped_project_id(args, *scope, bound_memory_project());
    if (*scope == "project" && !project_id) return failure(kNoProject);
    const std::string content = store->read(*scope, topic, project_id);
    // An empty answer for bytes that are not text would invite a write over them.
    if (content.empty() && store->holds_undecodable_text(*scope, topic, project_id)) {
        return failure("Memory topic '" + topic + "' in " + *scope +
                       " scope is not valid UTF-8 text and cannot be read; the file was left as it is");
    }
    Json result = {{"success", true}, {"content", content}, {"topic", topic}, {"scope", *scope}};
    // A topic without text is still a success; the note tells the model that nothing was found, so
    // that it does not take the empty content for an error.
    if (content.empty()) {
        result["note"] =
            "No memory found for topic '" + topic + "' in " + *scope + " scope. Use memory_write to create it.";
    }
    return result;
}

Json memory_write(const Json& args) {
    const auto store = bound_memory_store();
    if (!store) return failure(kNotInitialized);
    const OptionalText scope = raw_text_arg(args, "scope");
    if (!is_scope(scope)) return failure("scope must be 'global' or 'project'");
    const OptionalText topic = text_arg(args, "topic");
    if (!topic) return failure("topic is required");
    // Empty content counts as missing, so this tool cannot be used to blank a topic.
    const OptionalText content = text_arg(args, "content");
    if (!content) return failure("content is required");
    const std::string mode = raw_text_arg(args, "mode").value_or("replace");
    if (mode != "replace" && mode != "append") return failure("mode must be 'replace' or 'append'");
    const OptionalText project_id = scoped_project_id(args, *scope, bound_memory_project());
    if (*scope == "project" && !project_id) return failure(kNoProject);
    const WriteOutcome outcome = store->write(*scope, *topic, *content, project_id, mode);
    // Must come before the general check on saved: nothing was stored in this case, and the plain
    // failure message would hide that the topic is full.
    if (outcome.appended_nothing) {
        return failure("Global memory topic '" + *topic + "' is full (100 lines); nothing was appended");
    }
    if (!outcome.saved) {
        std::string error = "Failed to write memory '" + *topic + "'";
        if (!outcome.lock_error.empty()) error += ": " + outcome.lock_error;
        return failure(error);
    }
    Json result = {{"success", true},
                   {"topic", *topic},
                   {"scope", *scope},
                   {"mode", mode},
                   {"note", "Memory '" + *topic + "' saved to " + *scope + " scope."}};
    // The write did succeed, so this is a warning beside the success flag. Replacing a global
    // topic with 130 lines, for instance, stores 100 and reports 30 as not saved.
    if (outcome.lines_dropped > 0) {
        result["warning"] =
            "Global memory keeps 100 lines: " + std::to_string(outcome.lines_dropped) + " lines were not saved";
    }
    return result;
}

Json memory_search(const Json& args) {
    const auto store = bound_memory_store();
    if (!store) return failure(kNotInitialized);
    const OptionalText query = text_arg(args, "query");
    if (!query) return failure("query is required");
    const OptionalText scope = raw_text_arg(args, "scope");
    // Both an absent and an empty scope get through, and the store receives whichever was given.
    if (scope && !scope->empty() && !is_scope(scope)) return failure("scope must be 'global', 'project', or omitted");
    // A missing project id is no failure here, unlike in memory_read and memory_write; the store
    // is called without one.
    const Json results = store->search(*query, scope, any_project_id(args, bound_memory_project()));
    // The store answers with one record per matching topic, so the count is of topics, not of hits
    // within them.
    return Json{{"success", true}, {"query", *query}, {"results", results}, {"count", results.size()}};
}

Json memory_list(const Json& args) {
    const auto store = bound_memory_store();
    if (!store) return failure(kNotInitialized);
    const OptionalText scope = raw_text_arg(args, "scope");
    if (scope && !scope->empty() && !is_scope(scope)) return failure("scope must be 'global', 'project', or omitted");
    const Json memories = store->list(scope, any_project_id(args, bound_memory_project()));
    return Json{{"success", true}, {"memories", memories}, {"count", memories.size()}};
}

void register_memory_tools() {
    using tools::ArgType;
    // The arguments flagged true here and below are those whose absence the handler itself
    // refuses; keep the two in step when changing either.
    tools::register_tool({"memory_read",
                          {{"scope", ArgType::Any, true}, {"topic", ArgType::Any}, {"project_id", ArgType::Any}},
                          memory_read});
    tools::register_tool({"memory_write",
                          {{"scope", ArgType::Any, true},
                           {"topic", ArgType::Any, true},
                           {"content", ArgType::Any, true},
                           {"project_id", ArgType::Any},
                           {"mode", ArgType::Any}},
                          memory_write});
    tools::register_tool({"memory_search",
                          {{"query", ArgType::Any, true}, {"scope", ArgType::Any}, {"project_id", ArgType::Any}},
                          memory_search});
    tools::register_tool({"memory_list", {{"scope", ArgType::Any}, {"project_id", ArgType::Any}}, memory_list});
}

}  // namespace vantu::memory
