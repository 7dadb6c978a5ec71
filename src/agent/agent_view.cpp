/*
 * Forwards the agent's view calls to the process-wide renderer, except for the two line printers,
 * which write to standard output or the error output and add the line break themselves.
 * RendererView has no fields, so whether a spinner or a stream is live is known to the renderer
 * alone.
 */
#include "agent/agent_view.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/terminal_output.hpp"
#include "ui/rich_output.hpp"
#include "ui/terminal.hpp"

namespace vantu::agent {

// The lambda owns a share of the view, so a helper may keep the PrintFn after the caller has
// dropped its own pointer. The view must not be null, as every printed line dereferences it.
PrintFn AgentView::printer(std::shared_ptr<AgentView> view) {
    return [view = std::move(view)](const std::string& line) { view->print(line); };
}

void RendererView::print(const common::StyledText& line) { ui::print_out(line + "\n"); }

void RendererView::print_error_line(const std::string& line) { common::write_terminal(STDERR_FILENO, line + "\n"); }

void RendererView::start_spinner(const std::string& text, const std::string& model_name) {
    ui::renderer().start_spinner(text, model_name);
}

void RendererView::stop_spinner() { ui::renderer().stop_spinner(); }

void RendererView::start_streaming() { ui::renderer().start_streaming(); }

void RendererView::append_text(std::string_view chunk) { ui::renderer().append_text(chunk); }

void RendererView::stop_streaming(bool persist) { ui::renderer().stop_streaming(persist); }

void RendererView::print_tool_call(const std::string& tool_name, const common::StyledText& summary) {
    ui::renderer().print_tool_call(tool_name, summary);
}

void RendererView::print_tool_result_panel(const std::string& title, const std::string& content) {
    ui::renderer().print_tool_result_panel(title, content);
}

void RendererView::print_error_panel(const std::string& title, const std::string& content) {
    ui::renderer().print_error_panel(title, content);
}

void RendererView::print_todo_list(const Json& todos) { ui::renderer().print_todo_list(todos); }

void RendererView::force_cleanup() { ui::renderer().force_cleanup(); }

}  // namespace vantu::agent
