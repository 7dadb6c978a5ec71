#pragma once
// The renderer the agent loop draws through: the spinner, the answer streamed
// live as Markdown, tool notices, result and error panels, the todo table and
// rules. Each operation has a plain-text form for when no console is set.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ui/console.hpp"
#include "ui/live_region.hpp"

namespace vantu::ui {

// The rich-text facilities are built in.
inline constexpr bool RICH_AVAILABLE = true;
inline constexpr std::string_view _CODE_THEME = "monokai";
inline constexpr int _LEFT_PAD = 2;

// Tool name to renderer style ("bold bright_blue"); a fresh copy at every call.
std::map<std::string, std::string> _get_rich_tool_styles();

// The todo list's text form shown by the plain todo table: the tools core's todo
// manager formatting, which sits above this layer and registers itself at start-up
// (a throw-away manager per call, given the list, asked for its text). Until then
// the list is shown as its JSON text.
using TodoTextFormatter = std::function<std::string(const nlohmann::ordered_json& todos)>;
void set_todo_text_formatter(TodoTextFormatter formatter);

class RichRenderer {
public:
    // Draws through the console on standard output.
    RichRenderer();
    // `console` may be null: every operation then takes its plain form, written to `plain_out`.
    RichRenderer(std::shared_ptr<Console> console, OutputGate& plain_out);
    ~RichRenderer();
    RichRenderer(const RichRenderer&) = delete;
    RichRenderer& operator=(const RichRenderer&) = delete;

    void start_spinner(const std::string& text = "Thinking...", const std::string& model_name = "");
    void stop_spinner();

    void start_streaming(bool transient = false);
    void append_text(std::string_view chunk);
    void stop_streaming(bool persist = true);

    void print_tool_call(const std::string& tool_name, const std::string& summary);
    void print_tool_result_panel(const std::string& tool_name, const std::string& content,
                                 const std::optional<std::string>& language = std::nullopt, bool success = true);
    void print_error_panel(const std::string& title, const std::string& content);
    void print_todo_list(const nlohmann::ordered_json& todos);
    void print_rule(const std::string& title = "");

    // Stops any live region and forgets the stream, printing nothing.
    void force_cleanup();

    // Markdown of `text`, code in the Monokai colours, indented by _LEFT_PAD.
    Renderable _md(std::string text) const;
    Renderable _padded(Renderable renderable) const;

    // State, for the agent loop and tests.
    const std::string& buffer() const { return _buffer; }
    bool streaming() const { return _streaming; }
    bool spinning() const { return _spinning; }
    bool live() const { return _live != nullptr; }
    bool live_failed() const { return _live_failed; }
    bool persisting() const { return _persist; }
    bool has_console() const { return _console != nullptr; }

private:
    // The text of the running stream, read by the live region's own thread when it redraws.
    class StreamText;

    bool rich() const { return RICH_AVAILABLE && _console != nullptr; }
    void stop_live_quietly();
    void write_plain(std::string_view text);

    std::string _buffer;
    std::unique_ptr<LiveRegion> _live;
    bool _streaming = false;
    bool _spinning = false;
    std::shared_ptr<Console> _console;
    bool _live_failed = false;
    bool _persist = true;

    OutputGate& plain_out_;
    std::shared_ptr<StreamText> stream_text_;
};

// The one renderer of the process; never destroyed.
RichRenderer& renderer();

}  // namespace vantu::ui
