/*
 * Builds the swarm's progress, results and time-out boxes as lists of styled lines; printing is
 * left to the caller. Task fields pass through display_text, which turns JSON values into
 * terminal-safe text, and task_tool and task_description choose what a row says. framed_row then
 * pads the row by its visible width so that the right border lines up. The functions keep no state
 * between calls except the cached spinner frames, so animation comes entirely from the time and
 * frame number passed in.
 */
#include "swarm/swarm_display.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/printed_form.hpp"
#include "common/shown_text.hpp"
#include "common/utf8.hpp"

namespace vantu::swarm {

namespace {

const std::vector<std::string>& spinner_frames() {
    // Split once, by code point rather than byte, because a frame may take several UTF-8 bytes.
    // render_progress indexes 0 to 9, so SPINNER must hold at least ten characters.
    static const std::vector<std::string> frames = [] {
        std::vector<std::string> out;
        for (char32_t cp : common::to_u32(SPINNER)) out.push_back(common::to_utf8(std::u32string(1, cp)));
        return out;
    }();
    return frames;
}

struct Rgb {
    int r, g, b;
};
constexpr Rgb GRADIENT[] = {{100, 60, 30},  {140, 70, 25},  {180, 80, 20},  {210, 95, 20},  {235, 110, 25},
                            {255, 130, 35}, {255, 150, 50}, {255, 170, 65}, {255, 190, 80}, {255, 200, 100}};
constexpr int kGradientSize = sizeof(GRADIENT) / sizeof(GRADIENT[0]);

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

ui::Line empty_row(const ui::Palette& theme) {
    return "  " + theme.MUTED("│") + std::string(kBoxInnerWidth, ' ') + theme.MUTED("│");
}

// The box's visible width of a piece: a character of its shown form counts one
// column, so an escape counts the characters of its visible form ("^[[31m" is
// six) and a character a terminal draws two columns wide counts one.
int visible_width(const ui::Line& content) {
    return static_cast<int>(common::cp_length(common::terminal_safe(ui::plain_text(content))));
}

ui::Line framed_row(const ui::Line& content, const ui::Palette& theme) {
    const int width = visible_width(content);
    // Content wider than the box gets no filler and pushes the border out. Without the test, a
    // negative difference would become a huge size_t.
    const int filler = width < kBoxInnerWidth ? kBoxInnerWidth - width : 0;
    return "  " + theme.MUTED("│") + content + std::string(static_cast<std::size_t>(filler), ' ') + theme.MUTED("│");
}

ui::Line bottom_edge(const ui::Palette& theme) { return "  " + theme.MUTED("└" + repeat("─", kBoxInnerWidth) + "┘"); }

ui::Span tool_pad(const std::string& tool, const ui::Palette& theme) {
    // Cut to eight characters and then filled up to eight: "bash" gets four spaces. The cut comes
    // first, so the subtraction cannot go below zero. The colour is looked up with the full name,
    // not the cut one.
    std::string name = common::cp_prefix(tool, 8);
    name += std::string(8 - common::cp_length(name), ' ');
    const ui::Style* colour = theme.tool_color(tool);
    return (colour ? *colour : theme.MUTED)(name);
}

// The box's top edge: "┌─ swarm", then `rest`.
ui::Line top_edge(const ui::Palette& theme, const ui::Line& rest) {
    // Up to here 8 columns follow the corner: one dash, a space, "swarm" and a space. The callers
    // add 40 more, so the three boxes have top edges of equal length.
    return "  " + theme.MUTED("┌─") + " " + theme.ACCENT("swarm") + " " + rest;
}

std::string after_last_slash(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "src/a.cpp" gives "a.cpp"; a path ending in a slash gives an empty string.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string one_decimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

}  // namespace

std::string display_text(const Json& value) {
    // Strings are shown without JSON quotes; other values as their JSON text, so the number 7
    // reads "7".
    return common::terminal_safe_line(value.is_string() ? value.get<std::string>() : common::dumps(value));
}

std::string task_tool(const Json& task) {
    // contains is tested first because indexing a const JSON object with a missing key is
    // undefined. A task without a tool is shown as "prompt".
    return task.is_object() && task.contains("tool") ? display_text(task["tool"]) : "prompt";
}

std::string task_description(const Json& task) {
    const std::string tool = task_tool(task);
    const Json& given_args = common::member_or_null(task, "args");
    // Arguments that are not an object are treated as empty, so the lookups below find nothing and
    // the description comes out blank or as an empty pair of quotes.
    const Json args = given_args.is_object() ? given_args : Json::object();
    if (tool == "read" || tool == "write" || tool == "edit") {
        const Json& path = common::member_or_null(args, "file_path");
        return path.is_null() ? "" : after_last_slash(display_text(path));
    }
    if (tool == "bash") {
        const Json& command = common::member_or_null(args, "command");
        // Cut after the conversion to shown text, so the 30 characters count what appears on
        // screen, escapes included.
        return command.is_null() ? "" : common::cp_prefix(display_text(command), 30);
    }
    if (tool == "grep") {
        const Json& pattern = common::member_or_null(args, "pattern");
        return "'" + (pattern.is_null() ? "" : common::cp_prefix(display_text(pattern), 20)) + "'";
    }
    if (tool == "glob") {
        const Json& pattern = common::member_or_null(args, "pattern");
        return "'" + (pattern.is_null() ? "" : display_text(pattern)) + "'";
    }
    // Other tools and prompts use their description, then the task id, then nothing.
    if (task.is_object() && task.contains("description"))
        return common::cp_prefix(display_text(task["description"]), 30);
    const Json& id = common::member_or_null(task, "task_id");
    return id.is_null() ? "" : common::cp_prefix(display_text(id), 30);
}

std::vector<ui::Line> render_progress(int completed, int total, long long elapsed, long long spinner_frame, double t,
                                      const std::vector<SwarmActiveTask>& active_items, const ui::Palette& theme) {
    // Both values round down: 2 of 3 tasks give 66%, and the bar is full only once every task has
    // finished. An empty batch would divide by zero, hence the test.
    const long long pct = total == 0 ? 0 : static_cast<long long>(static_cast<double>(completed) / total * 100.0);
    const long long filled =
        total == 0 ? 0 : static_cast<long long>(static_cast<double>(BAR_WIDTH) * completed / total);

    ui::Line bar;
    for (int i = 0; i < BAR_WIDTH; ++i) {
        if (i < filled) {
            // A sine wave that travels to the right as t grows. wave lies between 0 and 1, so the
            // index stays within the ten colours: at t = 0 the first cell has wave 0.5, and 4.5 is
            // cut to index 4.
            const double wave = 0.5 + 0.5 * std::sin(t * 4 - i * 0.5);
            const Rgb& c = GRADIENT[static_cast<int>(wave * (kGradientSize - 1))];
            const std::string colour =
                "38;2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b);
            bar.push_back(ui::Span{"━", ui::Style::foreground(colour)});
        } else {
            bar.push_back(ui::Span{"─", ui::Style::foreground("38;5;238")});
        }
    }
    const std::vector<std::string>& frames = spinner_frames();
    // The double remainder keeps the index within 0 to 9 even for a negative frame number: -1
    // becomes 9.
    const std::string sp = frames[static_cast<std::size_t>(((spinner_frame % 10) + 10) % 10)];
    const ui::Span frac = theme.BOLD(std::to_string(completed) + "/" + std::to_string(total));
    const ui::Span time_str = theme.MUTED(std::to_string(elapsed) + "s");
    const ui::Span pct_str = theme.MUTED(std::to_string(pct) + "%");
    // Tasks neither finished nor running, held at zero should the two counts overlap. 20 tasks
    // with 5 finished and 4 running leave 11, drawn as two pending rows and "+9 more".
    const long long pending_count =
        std::max<long long>(0, static_cast<long long>(total) - completed - static_cast<long long>(active_items.size()));

    std::vector<ui::Line> lines;
    lines.push_back(top_edge(theme, {theme.MUTED(repeat("─", 40) + "┐")}));
    lines.push_back(empty_row(theme));
    lines.push_back(framed_row(theme.COMPACT_ACCENT(sp) + " " + frac + " " + theme.MUTED("tasks") + "  " + bar + "  " +
                                   pct_str + "  " + time_str,
                               theme));
    lines.push_back(empty_row(theme));
    for (const SwarmActiveTask& item : active_items) {
        const ui::Style* colour = theme.tool_color(item.tool);
        lines.push_back(framed_row("  " + (colour ? *colour : theme.MUTED)("●") + " " + tool_pad(item.tool, theme) +
                                       " " + theme.MUTED(common::cp_prefix(item.desc, 30)),
                                   theme));
    }
    for (long long i = 0; i < std::min<long long>(pending_count, 2); ++i) {
        lines.push_back(framed_row("  " + theme.DIM("○ pending"), theme));
    }
    if (pending_count > 2) {
        lines.push_back(framed_row("  " + theme.DIM("  +" + std::to_string(pending_count - 2) + " more"), theme));
    }
    lines.push_back(empty_row(theme));
    lines.push_back(bottom_edge(theme));
    return lines;
}

std::vector<ui::Line> render_results(const Json& results, const Json& tasks, double elapsed, const ui::Palette& theme) {
    long long completed = 0;
    long long failed = 0;
    for (const auto& [id, result] : results.items()) {
        // Only a literal true counts as success; a missing field or another value counts as
        // failed.
        if (common::member_or_null(result, "success") == Json(true)) {
            ++completed;
        } else {
            ++failed;
        }
    }
    const long long task_count = tasks.is_array() ? static_cast<long long>(tasks.size()) : 0;
    // Tasks without a result count as timed out, so the caller must leave them out of results, as
    // the batch run does by passing only its finished ones.
    const long long timed_out = std::max<long long>(0, task_count - static_cast<long long>(results.size()));

    ui::Span status_label = theme.SUCCESS("done");
    // The top edge has room for one status and a time-out wins over failures; the summary row
    // lists both.
    if (timed_out > 0) {
        status_label = theme.WARNING(std::to_string(timed_out) + " timed out");
    } else if (failed > 0) {
        status_label = theme.WARNING(std::to_string(failed) + " failed");
    }
    // Dashes make up for the label's length so the corner stays put: "done" leaves 32, "2 failed"
    // leaves 28.
    const int run = std::max(0, 36 - visible_width({status_label}));

    std::vector<ui::Line> lines;
    lines.push_back(
        top_edge(theme, theme.MUTED("──") + " " + status_label + " " + theme.MUTED(repeat("─", run) + "┐")));
    lines.push_back(empty_row(theme));
    if (tasks.is_array()) {
        for (const Json& task : tasks) {
            const Json& id = common::member_or_null(task, "task_id");
            const std::string key = id.is_string() ? id.get<std::string>() : common::str_of(id);
            // Checked before results is indexed below, since the key must exist in a const object.
            const bool has_result = !id.is_null() && results.contains(key);
            const bool success = has_result && common::member_or_null(results[key], "success") == Json(true);
            ui::Span icon = theme.ERROR("✗");
            if (!has_result) {
                icon = theme.WARNING("⏱");
            } else if (success) {
                icon = theme.SUCCESS("✓");
            }
            lines.push_back(framed_row(
                "  " + icon + " " + tool_pad(task_tool(task), theme) + " " + theme.MUTED(task_description(task)),
                theme));
        }
    }
    lines.push_back(empty_row(theme));
    std::vector<ui::Span> parts;
    if (completed > 0) parts.push_back(theme.SUCCESS(std::to_string(completed) + " completed"));
    if (failed > 0) parts.push_back(theme.ERROR(std::to_string(failed) + " failed"));
    if (timed_out > 0) parts.push_back(theme.WARNING(std::to_string(timed_out) + " timed out"));
    parts.push_back(theme.MUTED(one_decimal(elapsed) + "s"));
    // Zero counts are left out, but the time is added in any case, so the row is not empty: "2
    // completed · 1 failed · 3.4s".
    ui::Line summary{ui::Span{"  ", {}}};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) summary.push_back(ui::Span{" · ", {}});
        summary.push_back(parts[i]);
    }
    lines.push_back(framed_row(summary, theme));
    lines.push_back(empty_row(theme));
    lines.push_back(bottom_edge(theme));
    return lines;
}

std::vector<ui::Line> render_timeout_box(int pending, const ui::Palette& theme) {
    const std::string count = std::to_string(pending) + " tasks still pending";
    // The 2 is the indent before the text. Bytes equal columns here because the text is plain
    // ASCII: "3 tasks still pending" takes 21.
    const int filler = std::max(0, kBoxInnerWidth - 2 - static_cast<int>(count.size()));
    return {
        top_edge(theme, theme.MUTED("──") + " " + theme.WARNING("timeout") + " " + theme.MUTED(repeat("─", 29) + "┐")),
        "  " + theme.MUTED("│") + "  " + theme.WARNING(count) + std::string(static_cast<std::size_t>(filler), ' ') +
            theme.MUTED("│"),
        bottom_edge(theme),
    };
}

}  // namespace vantu::swarm
