#pragma once
// Everything the agent shows the user goes through one AgentView: printed lines,
// the spinner, the streamed answer, tool notices, panels and the todo table. The
// program draws through the terminal renderer; tests record the calls instead.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/messages.hpp"
#include "common/terminal_output.hpp"

namespace vantu::agent {

class AgentView {
public:
    virtual ~AgentView() = default;

    // One line on standard output (a line break is added); plain text shows as text.
    void print(const std::string& line) { print(common::StyledText{common::Span{line, {}}}); }
    virtual void print(const common::StyledText& line) = 0;
    // One line on the error output (a line break is added).
    virtual void print_error_line(const std::string& line) = 0;

    // `model_name` may be empty: the spinner then names no model.
    virtual void start_spinner(const std::string& text, const std::string& model_name) = 0;
    virtual void stop_spinner() = 0;

    virtual void start_streaming() = 0;
    virtual void append_text(std::string_view chunk) = 0;
    // `persist`: the streamed answer stays on the screen once the stream ends.
    virtual void stop_streaming(bool persist) = 0;

    virtual void print_tool_call(const std::string& tool_name, const common::StyledText& summary) = 0;
    virtual void print_tool_result_panel(const std::string& title, const std::string& content) = 0;
    virtual void print_error_panel(const std::string& title, const std::string& content) = 0;
    virtual void print_todo_list(const Json& todos) = 0;

    // Stops any live region and forgets the stream, printing nothing.
    virtual void force_cleanup() = 0;

    // `print` as a PrintFn, for the helpers that take one; keeps the view alive.
    static PrintFn printer(std::shared_ptr<AgentView> view);
};

// The terminal: the process-wide renderer (asked for at every call, so it is
// made on first use as before) and standard output's gate.
class RendererView : public AgentView {
public:
    using AgentView::print;
    void print(const common::StyledText& line) override;
    void print_error_line(const std::string& line) override;
    void start_spinner(const std::string& text, const std::string& model_name) override;
    void stop_spinner() override;
    void start_streaming() override;
    void append_text(std::string_view chunk) override;
    void stop_streaming(bool persist) override;
    void print_tool_call(const std::string& tool_name, const common::StyledText& summary) override;
    void print_tool_result_panel(const std::string& title, const std::string& content) override;
    void print_error_panel(const std::string& title, const std::string& content) override;
    void print_todo_list(const Json& todos) override;
    void force_cleanup() override;
};

}  // namespace vantu::agent
