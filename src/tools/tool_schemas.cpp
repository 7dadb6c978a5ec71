/*
 * Holds the parameter schemas that describe tool arguments to the model, as JSON values looked up
 * by tool name. Small builder functions make one parameter each, schema_of joins them with the
 * list of required names, and four add_ functions file the results in one map by tool group.
 * schema_table builds that map once, on the first lookup, and find_tool_schema hands out pointers
 * into it. The map is not changed after it is built, so lookups need no lock. Defaults and ranges
 * sit in description text alone; nothing here applies or checks them.
 */
#include "tools/tool_schemas.hpp"

#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/json.hpp"

namespace vantu::tools {
namespace {

using Names = std::initializer_list<const char*>;

// Member order of a parameter schema: type, then enum or items, then description.
Json typed(const char* type, const char* description) {
    // Plain parameters have neither enum nor items, so only two members are set. The five wrappers
    // below differ in the type word alone, while enum and array parameters need their own builders
    // because they add a member between these two.
    Json schema = Json::object();
    schema["type"] = type;
    schema["description"] = description;
    return schema;
}
Json string_param(const char* d) { return typed("string", d); }
Json integer_param(const char* d) { return typed("integer", d); }
Json number_param(const char* d) { return typed("number", d); }
Json boolean_param(const char* d) { return typed("boolean", d); }
Json object_param(const char* d) { return typed("object", d); }

// Restricts a string to a fixed set of values. They keep the order given at the call, and the
// array exists before the loop runs, so an empty list would give [] and not null. For example
// {"left", "right"} becomes "enum": ["left", "right"].
Json enum_param(Names values, const char* description) {
    Json schema = Json::object();
    schema["type"] = "string";
    schema["enum"] = Json::array();
    for (const char* value : values) schema["enum"].push_back(value);
    schema["description"] = description;
    return schema;
}

Json string_array_param(const char* description) {
    Json schema = Json::object();
    schema["type"] = "array";
    // The double braces matter: nlohmann reads a list of pairs that each start with a string as an
    // object, giving {"type": "string"}. With a single pair of braces the same words would become
    // the array ["type", "string"].
    schema["items"] = {{"type", "string"}};
    schema["description"] = description;
    return schema;
}

// Copies the names into JSON before returning, because the array behind an initializer_list lives
// no longer than the call expression that wrote it.
Json required_list(Names names) {
    // Starting from an explicit array makes an empty name list come out as []; a default Json
    // would stay null when the loop adds nothing. memory_list and browser_click rely on this.
    Json list = Json::array();
    for (const char* name : names) list.push_back(name);
    return list;
}

// Describes one element of a list of objects. Unlike schema_of it writes "type": "object", since
// it nests inside an items member. The required names here apply to each element, not to the tool
// call: in multi_edit each edit needs old_text and new_text, while the call itself needs file_path
// and edits.
Json object_items(Json properties, Names required) {
    Json items = Json::object();
    items["type"] = "object";
    items["properties"] = std::move(properties);
    items["required"] = required_list(required);
    return items;
}

Json object_array_param(Json items, const char* description) {
    Json schema = Json::object();
    schema["type"] = "array";
    schema["items"] = std::move(items);
    schema["description"] = description;
    return schema;
}

// Joins the two halves of a tool schema. Each name in required has to match a key of properties by
// hand, as nothing compares the two: a misspelt name would ask the model for a parameter it has no
// description of. The result carries no "type" member at this level.
Json schema_of(Json properties, Names required) {
    Json schema = Json::object();
    schema["properties"] = std::move(properties);
    schema["required"] = required_list(required);
    return schema;
}

using SchemaTable = std::map<std::string, Json, std::less<>>;

// Entries are assigned by name, so filing the same name twice, even from another add_ function,
// silently keeps the later schema. These schemas only describe: calls are checked against the
// parameter list each tool gives to register_tool. A parameter added here for a core tool must be
// added there as well, or bind_arguments refuses it as an unexpected keyword.
void add_core_schemas(SchemaTable& t) {
    // The registration of bash also takes session_cwd, which is left out here: the dispatcher
    // fills it in. timeout is announced as an integer, though the registered type is Number and
    // takes 2.5 too.
    t["bash"] = schema_of(
        {{"command", string_param("Bash command to execute")},
         {"timeout", integer_param("Timeout in seconds (default: 30)")},
         {"run_in_background", boolean_param("Run command in background and return immediately with bash_id")}},
        {"command"});
    // The dispatcher also understands a lines argument for this tool and turns it into end_line;
    // the schema does not announce it.
    t["read"] = schema_of({{"file_path", string_param("Absolute path to the file to read")},
                           {"start_line", integer_param("Optional starting line number (1-indexed)")},
                           {"end_line", integer_param("Optional ending line number (1-indexed)")}},
                          {"file_path"});
    t["write"] =
        schema_of({{"file_path", string_param("Absolute path to the file to write")},
                   {"content", string_param("Content to write to the file")},
                   {"create_directories",
                    boolean_param("Whether to auto-create parent directories if they don't exist (default: true)")}},
                  {"file_path", "content"});
    t["edit"] = schema_of({{"file_path", string_param("Absolute path to the file to edit")},
                           {"old_text", string_param("Exact text to find and replace")},
                           {"new_text", string_param("Text to replace with")}},
                          {"file_path", "old_text", "new_text"});
    t["bash_output"] = schema_of({{"bash_id", string_param("ID of the background bash task to monitor")},
                                  {"filter", string_param("Optional regex pattern to filter output lines")}},
                                 {"bash_id"});
    t["kill_shell"] = schema_of({{"shell_id", string_param("ID of the background task to terminate")}}, {"shell_id"});
    t["multi_edit"] =
        schema_of({{"file_path", string_param("Path to the file to edit")},
                   {"edits", object_array_param(object_items({{"old_text", string_param("Text to find")},
                                                              {"new_text", string_param("Text to replace with")}},
                                                             {"old_text", "new_text"}),
                                                "List of edit operations to apply")}},
                  {"file_path", "edits"});
    // The rule of a single in_progress task is a sentence for the model; the schema itself would
    // accept several or none.
    t["todo_write"] = schema_of(
        {{"todos",
          object_array_param(
              object_items(
                  {{"content", string_param("Task description in imperative form (e.g., 'Fix authentication bug')")},
                   {"status", enum_param({"pending", "in_progress", "completed"}, "Task status")},
                   {"activeForm", string_param("Present continuous form (e.g., 'Fixing authentication bug')")}},
                  {"content", "status", "activeForm"}),
              "List of tasks. Mark exactly ONE as in_progress.")}},
        {"todos"});
    t["skill"] = schema_of({{"skill_name", string_param("Skill name to load (e.g. 'code-review')")}}, {"skill_name"});
}

void add_search_memory_swarm_schemas(SchemaTable& t) {
    // The one parameter schema whose description comes before its items.
    Json tasks = Json::object();
    tasks["type"] = "array";
    tasks["description"] = "List of tasks to execute in parallel";
    tasks["items"] = object_items({{"task_id", string_param("Unique task identifier")},
                                   {"description", string_param("Human-readable task description")},
                                   {"tool", string_param("Tool name (optional - for direct execution)")},
                                   {"args", object_param("Tool arguments (optional - for direct execution)")},
                                   {"prompt", string_param("Natural language prompt (optional - for agent-driven)")}},
                                  {"task_id", "description"});
    // Only task_id and description are required of a task. Whether a task carries tool with args
    // or a prompt is left to the descriptions, so the schema accepts a task with neither.
    t["delegate_to_swarm"] = schema_of({{"tasks", tasks}}, {"tasks"});

    t["grep"] = schema_of(
        {{"pattern", string_param("Regular expression pattern to search for")},
         {"file_path", string_param("Optional specific file to search in")},
         {"directory", string_param("Directory to search in (default: current)")},
         {"recursive", boolean_param("Whether to search recursively (default: true)")},
         {"case_insensitive", boolean_param("Ignore case when matching (like grep -i)")},
         {"context_lines", integer_param("Number of lines to show before and after each match (like grep -C)")}},
        {"pattern"});
    t["glob"] = schema_of({{"pattern", string_param("Glob pattern (e.g., '*.py', '**/*.js')")},
                           {"directory", string_param("Directory to search in (default: current)")}},
                          {"pattern"});
    // Only query is required. The enum parameters are closed sets, while dates, country and
    // domains are free text whose form is given in the description alone.
    t["web_search"] = schema_of(
        {{"query", string_param("Search query")},
         {"max_results", integer_param("Maximum number of results (default: 5)")},
         {"search_depth",
          enum_param({"basic", "advanced"}, "Search depth - 'advanced' uses more credits but gives better results")},
         {"topic", enum_param({"general", "news", "finance"}, "Search topic optimization (default: 'general')")},
         {"time_range", enum_param({"day", "week", "month", "year"}, "Filter results by time range")},
         {"start_date", string_param("Start date for filtering (YYYY-MM-DD format)")},
         {"end_date", string_param("End date for filtering (YYYY-MM-DD format)")},
         {"days", integer_param("Number of days back to filter results")},
         {"include_domains", string_array_param("List of domains to include (e.g., ['github.com'])")},
         {"exclude_domains", string_array_param("List of domains to exclude (e.g., ['reddit.com'])")},
         {"include_answer",
          enum_param({"basic", "advanced"}, "Include AI-generated answer summary. Use 'advanced' for Q&A questions.")},
         {"include_raw_content", enum_param({"markdown", "text"}, "Include raw content in specified format")},
         {"include_images", boolean_param("Include images in results (default: false)")},
         {"country", string_param("Country code for geo-filtering (e.g., 'us', 'uk')")}},
        {"query"});
    t["tavily_extract"] = schema_of(
        {{"urls", string_array_param("List of URLs to extract content from (or single URL)")},
         {"include_images", boolean_param("Include images from pages (default: false)")},
         {"extract_depth", enum_param({"basic", "advanced"}, "Extraction depth - 'advanced' extracts more content")},
         {"format", enum_param({"markdown", "text"}, "Format for extracted content")}},
        {"urls"});
    t["create_pdf"] =
        schema_of({{"content", string_param("Markdown or HTML content to convert to PDF")},
                   {"output_path", string_param("Output file path (e.g., 'report.pdf')")},
                   {"title", string_param("Optional document title")},
                   {"content_type", enum_param({"markdown", "html"}, "Content type (default: 'markdown')")},
                   {"css", string_param("Optional custom CSS styling")}},
                  {"content", "output_path"});

    // Shared by memory_read and memory_write, where scope is required. memory_search and
    // memory_list build their own scope because it is an optional filter there and its description
    // says what leaving it out means.
    Json scope =
        enum_param({"global", "project"}, "Memory scope: 'global' (all projects) or 'project' (current project)");
    Json project_id = string_param("Project identifier (auto-detected)");
    t["memory_read"] = schema_of({{"scope", scope},
                                  {"topic", string_param("Topic name to read (default: 'MEMORY')")},
                                  {"project_id", project_id}},
                                 {"scope"});
    t["memory_write"] = schema_of(
        {{"scope", scope},
         {"topic", string_param("Topic name to write")},
         {"content", string_param("Content to store")},
         {"project_id", project_id},
         {"mode", enum_param({"replace", "append"},
                             "Write mode: 'replace' overwrites, 'append' adds to existing (default: 'replace')")}},
        {"scope", "topic", "content"});
    t["memory_search"] =
        schema_of({{"query", string_param("Search query to find relevant memories")},
                   {"scope", enum_param({"global", "project"}, "Optional scope filter (omit to search both)")},
                   {"project_id", project_id}},
                  {"query"});
    t["memory_list"] =
        schema_of({{"scope", enum_param({"global", "project"}, "Optional scope filter (omit to list all)")},
                   {"project_id", project_id}},
                  {});
}

// Similar tools in this group name their parameters differently: browser_eval takes script,
// chrome_execute_js takes js_code. The names are part of what the model sees, so copying an entry
// from one to the other needs care.
void add_browser_schemas(SchemaTable& t) {
    t["delegate_to_web_agent"] =
        schema_of({{"task", string_param("Description of web automation task to perform")},
                   {"context", object_param("Optional context dict with project_path, requirements, etc")}},
                  {"task"});
    t["browser_goto"] =
        schema_of({{"url", string_param("URL to navigate to (http:// auto-added if missing)")},
                   {"wait_until", enum_param({"load", "domcontentloaded", "networkidle", "commit"},
                                             "When to consider navigation complete (default: 'networkidle')")}},
                  {"url"});
    // selector and the x, y pair are alternatives, which a plain required list cannot express. So
    // the list is empty and the either-or rule stays in the descriptions; a call with none of them
    // still fits the schema.
    t["browser_click"] =
        schema_of({{"selector", string_param("CSS selector or text content to click")},
                   {"x", integer_param("X coordinate if no selector (pixel position)")},
                   {"y", integer_param("Y coordinate if no selector (pixel position)")},
                   {"button", enum_param({"left", "right", "middle"}, "Mouse button to click (default: 'left')")}},
                  {});
    t["browser_type"] = schema_of({{"selector", string_param("CSS selector of input element")},
                                   {"text", string_param("Text to type")},
                                   {"clear", boolean_param("Clear existing text first (default: true)")}},
                                  {"selector", "text"});
    // An explicit empty object is passed because {} would make a default Json, which is null, and
    // properties would then be null instead of {}.
    t["browser_get_dom"] = schema_of(Json::object(), {});
    t["browser_eval"] = schema_of({{"script", string_param("JavaScript code to execute in page context")}}, {"script"});
    t["chrome_execute_js"] =
        schema_of({{"js_code", string_param("JavaScript code to execute in Chrome active tab")}}, {"js_code"});
    t["chrome_get_accessibility_tree"] = schema_of(Json::object(), {});
    t["chrome_click_element"] =
        schema_of({{"selector", string_param("CSS selector for element to click (e.g., '#login-btn', '.submit')")}},
                  {"selector"});
    t["chrome_type_text"] = schema_of(
        {{"selector", string_param("CSS selector for input field")}, {"text", string_param("Text to type into field")}},
        {"selector", "text"});
    t["chrome_wait_for_element"] = schema_of({{"selector", string_param("CSS selector to wait for")},
                                              {"timeout", integer_param("Max seconds to wait (default: 10)")}},
                                             {"selector"});
    t["chrome_navigate"] = schema_of({{"url", string_param("URL to navigate to")}}, {"url"});
}

// Screen regions in this group are single strings of the form 'x,y,width,height', for example
// '0,0,800,600', while click and scroll positions are separate integers x and y.
void add_desktop_schemas(SchemaTable& t) {
    t["desktop_screenshot"] = schema_of(
        {{"region", string_param("Optional 'x,y,width,height' for partial screenshot")},
         {"app_name", string_param("Optional app name for app-specific screenshot (macOS only, e.g., 'Chrome')")}},
        {});
    t["focus_app"] =
        schema_of({{"app_name", string_param("Application name to focus (e.g., 'Chrome', 'Google Chrome', 'Slack')")}},
                  {"app_name"});
    t["desktop_click"] =
        schema_of({{"x", integer_param("Optional X coordinate")},
                   {"y", integer_param("Optional Y coordinate")},
                   {"button", enum_param({"left", "right", "middle"}, "Mouse button (default: 'left')")},
                   {"clicks", integer_param("Number of clicks, 2 for double-click (default: 1)")}},
                  {});
    // interval is the one parameter in the table declared as number, since its default of 0.05
    // seconds is a fraction that an integer type would exclude.
    t["desktop_type"] = schema_of({{"text", string_param("Text to type")},
                                   {"interval", number_param("Seconds between keystrokes (default: 0.05)")}},
                                  {"text"});
    t["desktop_press_key"] =
        schema_of({{"key", string_param("Key name (e.g., 'enter', 'esc', 'command', 'ctrl', 'tab')")},
                   {"presses", integer_param("Number of times to press (default: 1)")}},
                  {"key"});
    t["desktop_hotkey"] =
        schema_of({{"keys", string_array_param("Keys to press together (e.g., ['command', 'c'] for copy)")}}, {"keys"});
    t["desktop_scroll"] = schema_of({{"amount", integer_param("Scroll amount (positive = up, negative = down)")},
                                     {"x", integer_param("Optional X position to scroll at")},
                                     {"y", integer_param("Optional Y position to scroll at")}},
                                    {"amount"});
    t["analyze_image"] = schema_of({{"image_path", string_param("Path to image file (screenshot, photo, diagram)")},
                                    {"question", string_param("Question to ask about the image")}},
                                   {"image_path", "question"});
    t["screenshot_and_analyze"] =
        schema_of({{"question", string_param("What to analyze or look for in the screenshot")},
                   {"region", string_param("Optional region as 'x,y,width,height' for partial screenshot")},
                   {"app_name", string_param("Optional app name for app-specific screenshot (e.g., 'Chrome')")}},
                  {"question"});
    // The limit of 60 seconds is only description text, as no maximum keyword is set;
    // record_and_analyze below states a limit of 30 instead.
    t["record_screen"] =
        schema_of({{"duration", integer_param("Recording duration in seconds (1-60, default: 5)")},
                   {"region", string_param("Optional region as 'x,y,width,height' for partial recording")},
                   {"app_name", string_param("Optional app name to focus before recording")}},
                  {});
    t["analyze_video"] = schema_of({{"video_path", string_param("Path to video file (.mov, .mp4)")},
                                    {"question", string_param("What to analyze about the video")}},
                                   {"video_path", "question"});
    // question is optional here, while analyze_image, screenshot_and_analyze and analyze_video
    // require it.
    t["record_and_analyze"] =
        schema_of({{"duration", integer_param("Recording duration in seconds (1-30, default: 5)")},
                   {"question", string_param("What to analyze about the recording")},
                   {"app_name", string_param("Optional app name to focus before recording")}},
                  {});
    t["get_ui_summary"] = schema_of({{"app_name", string_param("Optional app name (default: frontmost app)")}}, {});
    t["click_ui_element"] = schema_of(
        {{"element_name", string_param("Name/title of element to click")},
         {"element_type", string_param("Element type (default: 'button'). Options: 'button', 'menu button', etc.")},
         {"app_name", string_param("Optional app name (default: frontmost app)")}},
        {"element_name"});
}

// Built on the first call; C++ guarantees that concurrent first callers wait for the one that runs
// the initialiser. The map is allocated and never deleted, so pointers handed out stay valid up to
// the end of the process, even while static objects are being destroyed.
const SchemaTable& schema_table() {
    static const SchemaTable* table = [] {
        auto* t = new SchemaTable();
        add_core_schemas(*t);
        add_search_memory_swarm_schemas(*t);
        add_browser_schemas(*t);
        add_desktop_schemas(*t);
        return t;
    }();
    return *table;
}

}  // namespace

// Returns a pointer into the shared table, which the caller must not delete and may keep. The map
// compares with std::less<>, so the string_view is looked up as it is, without building a
// std::string. The match is exact, case included.
const Json* find_tool_schema(std::string_view name) {
    const auto& table = schema_table();
    auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
}

}  // namespace vantu::tools
