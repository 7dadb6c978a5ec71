/*
 * Turns the JSON arguments of the two file-search tools into typed argument structs and passes
 * them to grep() and glob(). Each entry reads its arguments through the shared helpers, fills in
 * the defaults and supplies a resolver for paths. The registration table and the entries must
 * agree on argument names, as nothing here ties them together.
 */
#include "search/search.hpp"

#include <nlohmann/json.hpp>

#include "tools/state.hpp"
#include "tools/tool_arguments.hpp"
#include "tools/tools.hpp"

namespace vantu::search {

using common::Json;

namespace {

// The lambda holds no directory of its own: a path is resolved when the search calls it, not when
// the resolver is made.
PathResolver session_resolver() {
    return [](const std::string& path) { return tools::resolve_path(path); };
}

}  // namespace

Json grep_tool(const Json& args) {
    GrepArgs a;
    a.pattern = tools::required_text_argument(args, "pattern");
    a.file_path = tools::optional_text_argument(args, "file_path");
    a.directory = tools::optional_text_argument(args, "directory").value_or(".");
    a.recursive = tools::truth_argument(args, "recursive", true);
    a.case_insensitive = tools::truth_argument(args, "case_insensitive", false);
    a.context_lines = tools::integer_argument(args, "context_lines", 0);
    a.max_depth = tools::integer_argument(args, "max_depth", 10);
    a.max_results = tools::integer_argument(args, "max_results", 500);
    return grep(a, session_resolver());
}

Json glob_tool(const Json& args) {
    GlobArgs a;
    a.pattern = tools::required_text_argument(args, "pattern");
    a.directory = tools::optional_text_argument(args, "directory").value_or(".");
    a.max_depth = tools::integer_argument(args, "max_depth", 10);
    a.max_files = tools::integer_argument(args, "max_files", 1000);
    // Tested first because operator[] on a const JSON object is undefined for a missing key.
    // Without the argument both timeout fields keep the defaults of GlobArgs.
    if (tools::argument_given(args, "timeout")) {
        const Json& t = args["timeout"];
        a.timeout = tools::number_value(t, "timeout");
        // Keeps a text form beside the number that follows the kind the caller used: an integer 30
        // stays "30", while a floating-point value goes through format_double.
        a.timeout_text = t.is_number_float() ? common::format_double(a.timeout) : std::to_string(t.get<long long>());
    }
    return glob(a, session_resolver());
}

void register_file_search_tools() {
    using tools::ArgType;
    // Only `pattern` is declared as a string; the others are Any, which leaves their conversion to
    // the helpers in grep_tool. A new argument needs a row here and a read there.
    tools::register_tool({"grep",
                          {{"pattern", ArgType::String, true},
                           {"file_path", ArgType::Any},
                           {"directory", ArgType::Any},
                           {"recursive", ArgType::Any},
                           {"case_insensitive", ArgType::Any},
                           {"context_lines", ArgType::Any},
                           {"max_depth", ArgType::Any},
                           {"max_results", ArgType::Any}},
                          grep_tool});
    tools::register_tool({"glob",
                          {{"pattern", ArgType::String, true},
                           {"directory", ArgType::Any},
                           {"max_depth", ArgType::Any},
                           {"max_files", ArgType::Any},
                           {"timeout", ArgType::Any}},
                          glob_tool});
}

}  // namespace vantu::search
