#include "swarm/swarm_display.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace vantu::swarm {

namespace {

const std::vector<std::string>& spinner_frames() {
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

std::size_t visible_width(const std::string& text) { return common::cp_length(ui::strip_ansi(text)); }

std::string in(const std::string& colour, const std::string& piece, const ui::Palette& theme) {
    return colour + piece + theme.RESET;
}

std::string empty_row(const ui::Palette& theme) {
    return "  " + in(theme.MUTED, "│", theme) + std::string(kBoxInnerWidth, ' ') + in(theme.MUTED, "│", theme);
}

std::string framed_row(const std::string& content, const ui::Palette& theme) {
    const std::size_t width = visible_width(content);
    const std::size_t filler = width < kBoxInnerWidth ? kBoxInnerWidth - width : 0;
    return "  " + in(theme.MUTED, "│", theme) + content + std::string(filler, ' ') + in(theme.MUTED, "│", theme);
}

std::string bottom_edge(const ui::Palette& theme) {
    return "  " + in(theme.MUTED, "└" + repeat("─", kBoxInnerWidth) + "┘", theme);
}

std::string tool_pad(const std::string& tool, const ui::Palette& theme) {
    std::string name = common::cp_prefix(tool, 8);
    name += std::string(8 - common::cp_length(name), ' ');
    const std::string* colour = theme.tool_color(tool);
    return in(colour ? *colour : theme.MUTED, name, theme);
}

std::string after_last_slash(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string one_decimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

}  // namespace

std::string display_text(const Json& value) {
    return common::terminal_safe_line(value.is_string() ? value.get<std::string>() : common::dumps(value));
}

std::string task_tool(const Json& task) {
    return task.is_object() && task.contains("tool") ? display_text(task["tool"]) : "prompt";
}

std::string task_description(const Json& task) {
    const std::string tool = task_tool(task);
    const Json& given_args = common::member_or_null(task, "args");
    const Json args = given_args.is_object() ? given_args : Json::object();
    if (tool == "read" || tool == "write" || tool == "edit") {
        const Json& path = common::member_or_null(args, "file_path");
        return path.is_null() ? "" : after_last_slash(display_text(path));
    }
    if (tool == "bash") {
        const Json& command = common::member_or_null(args, "command");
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
    if (task.is_object() && task.contains("description"))
        return common::cp_prefix(display_text(task["description"]), 30);
    const Json& id = common::member_or_null(task, "task_id");
    return id.is_null() ? "" : common::cp_prefix(display_text(id), 30);
}

std::vector<std::string> render_progress(int completed, int total, long long elapsed, long long spinner_frame, double t,
                                         const std::vector<SwarmActiveTask>& active_items, const ui::Palette& theme) {
    const long long pct = total == 0 ? 0 : static_cast<long long>(static_cast<double>(completed) / total * 100.0);
    const long long filled =
        total == 0 ? 0 : static_cast<long long>(static_cast<double>(BAR_WIDTH) * completed / total);

    std::string bar;
    for (int i = 0; i < BAR_WIDTH; ++i) {
        if (i < filled) {
            const double wave = 0.5 + 0.5 * std::sin(t * 4 - i * 0.5);
            const Rgb& c = GRADIENT[static_cast<int>(wave * (kGradientSize - 1))];
            bar += "\x1b[38;2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b) + "m━" +
                   theme.RESET;
        } else {
            bar += "\x1b[38;5;238m─" + theme.RESET;
        }
    }
    const std::vector<std::string>& frames = spinner_frames();
    const std::string sp = frames[static_cast<std::size_t>(((spinner_frame % 10) + 10) % 10)];
    const std::string frac = in(theme.BOLD, std::to_string(completed) + "/" + std::to_string(total), theme);
    const std::string time_str = in(theme.MUTED, std::to_string(elapsed) + "s", theme);
    const std::string pct_str = in(theme.MUTED, std::to_string(pct) + "%", theme);
    const long long pending_count =
        std::max<long long>(0, static_cast<long long>(total) - completed - static_cast<long long>(active_items.size()));

    std::vector<std::string> lines;
    lines.push_back("  " + in(theme.MUTED, "┌─", theme) + " " + in(theme.ACCENT, "swarm", theme) + " " +
                    in(theme.MUTED, repeat("─", 40) + "┐", theme));
    lines.push_back(empty_row(theme));
    lines.push_back(framed_row(in(theme.COMPACT_ACCENT, sp, theme) + " " + frac + " " +
                                   in(theme.MUTED, "tasks", theme) + "  " + bar + "  " + pct_str + "  " + time_str,
                               theme));
    lines.push_back(empty_row(theme));
    for (const SwarmActiveTask& item : active_items) {
        const std::string* colour = theme.tool_color(item.tool);
        lines.push_back(framed_row("  " + in(colour ? *colour : theme.MUTED, "●", theme) + " " +
                                       tool_pad(item.tool, theme) + " " +
                                       in(theme.MUTED, common::cp_prefix(item.desc, 30), theme),
                                   theme));
    }
    for (long long i = 0; i < std::min<long long>(pending_count, 2); ++i) {
        lines.push_back(framed_row("  " + in(theme.DIM, "○ pending", theme), theme));
    }
    if (pending_count > 2) {
        lines.push_back(
            framed_row("  " + in(theme.DIM, "  +" + std::to_string(pending_count - 2) + " more", theme), theme));
    }
    lines.push_back(empty_row(theme));
    lines.push_back(bottom_edge(theme));
    return lines;
}

std::vector<std::string> render_results(const Json& results, const Json& tasks, double elapsed,
                                        const ui::Palette& theme) {
    long long completed = 0;
    long long failed = 0;
    for (const auto& [id, result] : results.items()) {
        if (common::member_or_null(result, "success") == Json(true)) {
            ++completed;
        } else {
            ++failed;
        }
    }
    const long long task_count = tasks.is_array() ? static_cast<long long>(tasks.size()) : 0;
    const long long timed_out = std::max<long long>(0, task_count - static_cast<long long>(results.size()));

    std::string status_label;
    if (timed_out > 0) {
        status_label = in(theme.WARNING, std::to_string(timed_out) + " timed out", theme);
    } else if (failed > 0) {
        status_label = in(theme.WARNING, std::to_string(failed) + " failed", theme);
    } else {
        status_label = in(theme.SUCCESS, "done", theme);
    }
    const int run = std::max(0, 36 - static_cast<int>(visible_width(status_label)));

    std::vector<std::string> lines;
    lines.push_back("  " + in(theme.MUTED, "┌─", theme) + " " + in(theme.ACCENT, "swarm", theme) + " " +
                    in(theme.MUTED, "──", theme) + " " + status_label + " " +
                    in(theme.MUTED, repeat("─", run) + "┐", theme));
    lines.push_back(empty_row(theme));
    if (tasks.is_array()) {
        for (const Json& task : tasks) {
            const Json& id = common::member_or_null(task, "task_id");
            const std::string key = id.is_string() ? id.get<std::string>() : common::str_of(id);
            const bool has_result = !id.is_null() && results.contains(key);
            const bool success = has_result && common::member_or_null(results[key], "success") == Json(true);
            std::string icon;
            if (!has_result) {
                icon = in(theme.WARNING, "⏱", theme);
            } else if (success) {
                icon = in(theme.SUCCESS, "✓", theme);
            } else {
                icon = in(theme.ERROR, "✗", theme);
            }
            lines.push_back(framed_row("  " + icon + " " + tool_pad(task_tool(task), theme) + " " +
                                           in(theme.MUTED, task_description(task), theme),
                                       theme));
        }
    }
    lines.push_back(empty_row(theme));
    std::vector<std::string> parts;
    if (completed > 0) parts.push_back(in(theme.SUCCESS, std::to_string(completed) + " completed", theme));
    if (failed > 0) parts.push_back(in(theme.ERROR, std::to_string(failed) + " failed", theme));
    if (timed_out > 0) parts.push_back(in(theme.WARNING, std::to_string(timed_out) + " timed out", theme));
    parts.push_back(in(theme.MUTED, one_decimal(elapsed) + "s", theme));
    lines.push_back(framed_row("  " + common::join(parts, " · "), theme));
    lines.push_back(empty_row(theme));
    lines.push_back(bottom_edge(theme));
    return lines;
}

std::vector<std::string> render_timeout_box(int pending, const ui::Palette& theme) {
    const std::string count = std::to_string(pending) + " tasks still pending";
    const int filler = std::max(0, kBoxInnerWidth - 2 - static_cast<int>(count.size()));
    return {
        "  " + in(theme.MUTED, "┌─", theme) + " " + in(theme.ACCENT, "swarm", theme) + " " +
            in(theme.MUTED, "──", theme) + " " + in(theme.WARNING, "timeout", theme) + " " +
            in(theme.MUTED, repeat("─", 29) + "┐", theme),
        "  " + in(theme.MUTED, "│", theme) + "  " + in(theme.WARNING, count, theme) + std::string(filler, ' ') +
            in(theme.MUTED, "│", theme),
        bottom_edge(theme),
    };
}

std::string cut_to_width(const std::string& line, int columns, const std::string& reset) {
    if (columns <= 0) return line;
    std::string out;
    int used = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < line.size() && (std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == ';'))
                ++end;
            if (end < line.size() && line[end] == 'm') {
                out.append(line, i, end + 1 - i);
                i = end + 1;
                continue;
            }
        }
        std::size_t length = 1;
        const unsigned char lead = static_cast<unsigned char>(line[i]);
        if (lead >= 0xf0) length = 4;
        else if (lead >= 0xe0) length = 3;
        else if (lead >= 0xc0) length = 2;
        const std::string piece = line.substr(i, length);
        const int width = static_cast<int>(common::display_width(piece));
        if (used + width > columns) {
            out += reset;
            return out;
        }
        out += piece;
        used += width;
        i += length;
    }
    return out;
}

}  // namespace vantu::swarm
