#pragma once
// An AgentView that records what the agent showed, in order, so tests can
// assert what the user saw: one entry per call, and the printed text as the
// terminal would have received it.
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_view.hpp"
#include "common/json_text.hpp"

namespace vantu::agent {

class RecordingView : public AgentView {
public:
    struct Call {
        std::string kind;  // print, error_line, spinner, spinner_stop, stream_start, text, stream_stop,
                           // tool_call, result_panel, error_panel, todo_list, cleanup
        std::string text;  // what it showed; two pieces are joined by " | "
        bool operator==(const Call&) const = default;
    };

    std::vector<Call> calls;
    // The printed lines, each with its line break, as standard output got them.
    std::string printed;

    using AgentView::print;
    // Recorded as the terminal's bytes, styles included.
    void print(const common::StyledText& line) override {
        const std::string shown = common::encode_styled(line);
        printed += shown + "\n";
        record("print", shown);
    }
    void print_error_line(const std::string& line) override { record("error_line", line); }
    void start_spinner(const std::string& text, const std::string& model_name) override {
        record("spinner", text + " | " + model_name);
    }
    void stop_spinner() override { record("spinner_stop", ""); }
    void start_streaming() override { record("stream_start", ""); }
    void append_text(std::string_view chunk) override { record("text", std::string(chunk)); }
    void stop_streaming(bool persist) override { record("stream_stop", persist ? "persist" : "drop"); }
    void print_tool_call(const std::string& tool_name, const common::StyledText& summary) override {
        record("tool_call", tool_name + " | " + common::encode_styled(summary));
        if (on_tool_call) on_tool_call(tool_name);
    }
    // Called after a tool's line is drawn (a test presses Ctrl+C there, say).
    std::function<void(const std::string& tool_name)> on_tool_call;
    void print_tool_result_panel(const std::string& title, const std::string& content) override {
        record("result_panel", title + " | " + content);
    }
    void print_error_panel(const std::string& title, const std::string& content) override {
        record("error_panel", title + " | " + content);
    }
    void print_todo_list(const Json& todos) override { record("todo_list", common::dumps(todos)); }
    void force_cleanup() override { record("cleanup", ""); }

    // The calls of these kinds, in order (the others left out).
    std::vector<Call> only(const std::vector<std::string>& kinds) const {
        std::vector<Call> kept;
        for (const Call& call : calls) {
            for (const std::string& kind : kinds) {
                if (call.kind == kind) kept.push_back(call);
            }
        }
        return kept;
    }
    // The position of the first call of `kind` whose text contains `part`, at or after `from`.
    std::optional<std::size_t> find(const std::string& kind, std::string_view part = "", std::size_t from = 0) const {
        for (std::size_t i = from; i < calls.size(); ++i) {
            if (calls[i].kind == kind && calls[i].text.find(part) != std::string::npos) return i;
        }
        return std::nullopt;
    }

private:
    void record(std::string kind, std::string text) { calls.push_back({std::move(kind), std::move(text)}); }
};

inline std::ostream& operator<<(std::ostream& out, const RecordingView::Call& call) {
    return out << call.kind << "(" << call.text << ")";
}

}  // namespace vantu::agent
