#pragma once
// The text of the swarm's boxes: the progress box redrawn while a batch runs, the
// time-out box and the results box. Each function returns the lines and writes
// nothing; the batch decides where they go.
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "ui/theme.hpp"

namespace vantu::swarm {

// What a busy worker is doing, for the progress box.
struct SwarmActiveTask {
    std::string tool;
    std::string desc;
};

inline constexpr const char* SPINNER = "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏";
inline constexpr int BAR_WIDTH = 20;
inline constexpr int kBoxInnerWidth = 48;

// A value shown in a box: text as it is, anything else as its JSON text, made safe
// for the terminal on one line so one row stays one terminal line.
std::string display_text(const Json& value);
// The task's tool for display: its `tool`, or "prompt" when it has none.
std::string task_tool(const Json& task);
// The short description of a task, by its tool (file name, command, pattern, ...).
std::string task_description(const Json& task);

std::vector<ui::Line> render_progress(int completed, int total, long long elapsed, long long spinner_frame, double t,
                                      const std::vector<SwarmActiveTask>& active_items, const ui::Palette& theme);
// `results`: task id -> SwarmTaskResult of the tasks that finished.
std::vector<ui::Line> render_results(const Json& results, const Json& tasks, double elapsed, const ui::Palette& theme);
std::vector<ui::Line> render_timeout_box(int pending, const ui::Palette& theme);

}  // namespace vantu::swarm
