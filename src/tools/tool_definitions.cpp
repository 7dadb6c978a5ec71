/*
 * Holds the fixed table of tools described to the model and turns it into the JSON list that a
 * request carries. The table supplies each tool's name and description, while the properties and
 * the required names come from the schema that find_tool_schema returns for the same name. The two
 * sources are therefore joined by name alone, and a tool must be present in both before the list
 * can be built. Nothing here changes after start-up, so lookups and builds need no lock of their
 * own.
 */
#include "tools/tool_definitions.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "tools/tool_schemas.hpp"

namespace vantu::tools {

using common::Json;

// The array size is fixed by kToolCount, so a new tool needs that number raised as well. Too many
// entries fail to compile, but too few compile and leave blank entries at the end, whose empty
// name then goes through the schema lookup like the others. constinit guarantees that the table is
// filled in at compile time, so other static initialisers may read it. Long descriptions are
// adjacent literals that the compiler joins with nothing between them, which is why the pieces end
// in a space where the sentence continues.
constinit const std::array<ToolDefinitionEntry, kToolCount> TOOL_DEFINITIONS = {{
    {"delegate_to_swarm",
     "Delegate tasks to worker swarm for parallel execution. Workers have ALL tools: file ops (read/write/edit), bash "
     "commands, searches (grep/glob/web_search), data processing. Each task needs task_id, description, and either "
     "(tool+args) for direct execution OR (prompt) for agent-driven. Workers can problem-solve autonomously.",
     "tasks"},
    {"delegate_to_web_agent",
     "USE THIS FOR ALL WEB/BROWSER TASKS! Kaggle, AWS, Twitter, GitHub, any website. Delegates to specialized Web "
     "Automation Agent with 95%+ success. DO NOT use screenshot_and_analyze or chrome_* tools - use this instead! It "
     "handles everything automatically.",
     "task context"},
    {"bash",
     "Execute bash commands for system operations, package installation, running scripts, etc. Supports background "
     "execution for long-running processes.",
     "command timeout run_in_background"},
    {"read", "Read file contents, optionally specifying a line range", "file_path start_line end_line"},
    {"write", "Write content to a file. Auto-creates parent directories by default.",
     "file_path content create_directories"},
    {"edit", "Edit a file by replacing old_text with new_text (more efficient than rewriting entire file)",
     "file_path old_text new_text"},
    {"grep",
     "Search for patterns in files using regex. Supports case-insensitive search (-i) and context lines (-C) to show "
     "lines before/after matches.",
     "pattern file_path directory recursive case_insensitive context_lines"},
    {"glob", "Find files matching a glob pattern (e.g., '*.py', '**/*.js')", "pattern directory"},
    {"web_search",
     "Search the web using Tavily API. Supports: temporal filtering (time_range/days), domain filtering "
     "(include/exclude_domains), AI answers (include_answer='advanced'), raw content, images, geo-filtering (country). "
     "For Q&A: use include_answer='advanced'.",
     "query max_results search_depth topic time_range start_date end_date days include_domains exclude_domains "
     "include_answer include_raw_content include_images country"},
    {"tavily_extract",
     "Extract clean, readable content from known URLs (not search). Perfect for getting article text, documentation, "
     "or webpage content. Supports markdown/text formats.",
     "urls include_images extract_depth format"},
    {"bash_output",
     "Get new output from a background bash task. Only returns output that hasn't been read yet. Use this to monitor "
     "long-running processes.",
     "bash_id filter"},
    {"kill_shell", "Terminate a background bash task. Stops the process and cleans up resources.", "shell_id"},
    {"multi_edit",
     "Make multiple edits to a single file in one operation. More efficient than calling edit() multiple times for the "
     "same file.",
     "file_path edits"},
    {"todo_write",
     "Update task list to track progress. Use VERY frequently for complex tasks. Each todo needs: content (imperative "
     "form like 'Fix bug'), status ('pending'/'in_progress'/'completed'), activeForm (present continuous like 'Fixing "
     "bug'). Mark exactly ONE task as in_progress at a time.",
     "todos"},
    {"skill", "Load a skill for specialized knowledge. Available skills listed in system prompt.", "skill_name"},
    {"browser_goto",
     "Navigate browser to a URL (auto-starts browser if needed). Automatically adds http:// if missing. Best for "
     "localhost dev/testing.",
     "url wait_until"},
    {"browser_click",
     "Click an element by CSS selector, text content, or coordinates. More precise than desktop_click for web "
     "elements.",
     "selector x y button"},
    {"browser_type",
     "Type text into an input field specified by CSS selector. Best for forms. Clears existing text by default.",
     "selector text clear"},
    {"browser_get_dom", "Get the current page's HTML/DOM structure for analysis. Essential for frontend debugging.",
     ""},
    {"browser_eval",
     "Execute JavaScript code in the browser page context. Returns the result. Great for debugging and inspecting "
     "state.",
     "script"},
    {"desktop_screenshot",
     "DEPRECATED: Use screenshot_and_analyze() instead for vision tasks. Only use this if you need the raw screenshot "
     "file path without analysis. Returns dict with 'screenshot_path' field.",
     "region app_name"},
    {"focus_app",
     "Focus/activate a specific application window (macOS only). Use before taking app screenshots or interacting "
     "with specific apps. Example: focus_app('Chrome').",
     "app_name"},
    {"desktop_click",
     "Click at coordinates on DESKTOP (not web!). For WEB pages in Chrome, use chrome_click_element() instead - it's "
     "95% reliable vs 40% for this. Only use desktop_click for desktop apps (Finder, Terminal, etc).",
     "x y button clicks"},
    {"desktop_type", "Type text like a human with realistic keystroke timing.", "text interval"},
    {"desktop_press_key",
     "Press single keyboard keys (e.g., 'enter', 'esc', 'tab', 'space'). CANNOT press modifier keys alone "
     "(command/ctrl/shift/option) - use desktop_hotkey for combinations.",
     "key presses"},
    {"desktop_hotkey",
     "Press keyboard shortcuts as list of keys (e.g., ['command', 'c'] for copy, ['command', 't'] for new tab). "
     "Modifier keys (command/ctrl/shift/option) MUST be combined with other keys - cannot be pressed alone.",
     "keys"},
    {"desktop_scroll", "Scroll at current position or specific location. Positive = up, negative = down.",
     "amount x y"},
    {"analyze_image",
     "Analyze any image with Ferrolt vision. Use screenshot_and_analyze() for screenshots - easier! This is for "
     "existing image files.",
     "image_path question"},
    {"screenshot_and_analyze",
     "Take screenshot and analyze with Ferrolt vision. For desktop apps only - use delegate_to_web_agent for "
     "websites.",
     "question region app_name"},
    {"record_screen", "Record screen video for N seconds. Great for capturing workflows to analyze or demo.",
     "duration region app_name"},
    {"analyze_video",
     "Analyze a video (screen recording, demo) with Ferrolt vision. Can understand workflows and generate automation.",
     "video_path question"},
    {"record_and_analyze", "Record screen and analyze in ONE step. Perfect for 'watch me do this and automate it'.",
     "duration question app_name"},
    {"get_ui_summary",
     "Get text summary of UI (windows, buttons, text) - very fast, low tokens. macOS only. Use instead of screenshots "
     "when possible.",
     "app_name"},
    {"click_ui_element",
     "Click UI element by name (e.g., click button 'Submit'). Faster than coordinate clicking. macOS only.",
     "element_name element_type app_name"},
    {"chrome_execute_js",
     "BEST FOR WEB: Execute JavaScript in your active Chrome tab. Works with logged-in sessions (AWS, etc)! 95%+ "
     "success rate vs 40% for vision. Use this for ALL web automation tasks.",
     "js_code"},
    {"chrome_get_accessibility_tree",
     "START HERE for web tasks: Get all clickable elements from Chrome page with CSS selectors. Returns buttons, "
     "links, inputs. ALWAYS use this FIRST before clicking anything on web pages!",
     ""},
    {"chrome_click_element",
     "Click element in Chrome by CSS selector. More reliable than coordinate clicking! Get selectors from "
     "chrome_get_accessibility_tree first.",
     "selector"},
    {"chrome_type_text", "Type text into input field in Chrome using CSS selector.", "selector text"},
    {"chrome_wait_for_element",
     "Wait for element to appear in Chrome (solves async page load issues!). Use this after clicking/navigating to "
     "wait for page to fully load.",
     "selector timeout"},
    {"chrome_navigate", "Navigate Chrome active tab to URL. More reliable than typing URLs.", "url"},
    {"create_pdf",
     "Create beautiful PDF from markdown or HTML. Perfect for reports, docs, exports. Uses wkhtmltopdf for "
     "professional styling with code blocks, tables, headers.",
     "content output_path title content_type css"},
    {"memory_read",
     "Read a persistent memory entry. scope: 'global' (user-wide) or 'project' (this project). topic: name like "
     "'MEMORY', 'architecture', 'gotchas'. Use to check existing memories before writing.",
     "scope topic project_id"},
    {"memory_write",
     "Save a persistent memory. scope: 'global' (user-wide preferences) or 'project' (project-specific facts). topic: "
     "name like 'MEMORY', 'architecture', 'gotchas', 'patterns'. mode: 'replace' or 'append'. Use to save "
     "discoveries, preferences, gotchas, and patterns.",
     "scope topic content project_id mode"},
    {"memory_search",
     "Search across all persistent memories. Returns matching entries with snippets. Use to find previously saved "
     "knowledge before asking the user.",
     "query scope project_id"},
    {"memory_list", "List all available memory topics with timestamps and sizes. Use to see what memories exist.",
     "scope project_id"},
}};

// Splits the names afresh on each call and returns owned strings. For the read tool, "file_path
// start_line end_line" gives three names. The separator is exactly one space, so a doubled or
// trailing space in the table would not be skipped here.
std::vector<std::string> ToolDefinitionEntry::parameters() const {
    // Tools without arguments, such as browser_get_dom, have an empty list. Returning early gives
    // them no names at all, whatever split makes of an empty text.
    if (parameter_list.empty()) return {};
    return common::split(parameter_list, " ");
}

// Scans the table in order and compares the whole name, case included, so "Bash" does not find
// "bash". The result points into the static table: it stays valid for the life of the process and
// must not be freed. An unknown name gives nullptr, which callers have to check. Names should stay
// unique, since a second entry with the same name could never be reached.
const ToolDefinitionEntry* find_tool_definition(std::string_view name) {
    for (const auto& entry : TOOL_DEFINITIONS) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// Builds a new list on each call and keeps no cache, so the caller owns the result and may change
// it freely. Records follow the table's order, which makes the record at index 2 the one for bash.
// The parameter_list text plays no part here: editing it alone leaves the request unchanged, and a
// new argument reaches the model only through the schema's properties.
Json build_tool_definitions() {
    Json list = Json::array();
    for (const auto& entry : TOOL_DEFINITIONS) {
        const Json* schema = find_tool_schema(entry.name);
        // One entry without a schema abandons the whole build, so no caller receives a list with a
        // tool silently left out. The message names the first such entry in table order.
        if (!schema) {
            throw std::invalid_argument("Tool '" + std::string(entry.name) +
                                        "' not configured in build_tool_definitions()");
        }
        Json parameters = Json::object();
        parameters["type"] = "object";
        // The schema is const, so this operator[] cannot add a missing key, and looking one up is
        // undefined behaviour. Each schema must therefore hold both "properties" and "required",
        // even when a tool takes no arguments. The assignments copy the values, which leaves the
        // schema itself untouched for the next build.
        parameters["properties"] = (*schema)["properties"];
        parameters["required"] = (*schema)["required"];
        Json function = Json::object();
        // The view's characters are copied into a JSON string, so the list does not depend on the
        // table's storage.
        function["name"] = entry.name;
        function["description"] = entry.description;
        // Each level is finished before it is moved into the one around it, which avoids copying
        // the nested schema again. The moved-from local must not be read afterwards, so further
        // keys for parameters belong above this line.
        function["parameters"] = std::move(parameters);
        Json record = Json::object();
        record["type"] = "function";
        record["function"] = std::move(function);
        // The locals are declared inside the loop, so each entry starts with fresh objects and no
        // key carries over from the previous tool.
        list.push_back(std::move(record));
    }
    return list;
}

}  // namespace vantu::tools
