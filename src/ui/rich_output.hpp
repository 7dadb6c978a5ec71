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

#include "common/json.hpp"
#include "ui/console.hpp"
#include "ui/live_region.hpp"

namespace vantu::ui {

// The rich-text facilities are built in.
inline constexpr bool RICH_AVAILABLE = true;
// CODE_THEME and LEFT_PAD take no leading underscore: C++ reserves one before a capital.
inline constexpr std::string_view CODE_THEME = "monokai";
inline constexpr int LEFT_PAD = 2;
// Starts every continuation line of a tool line (a command's next line, a wrapped piece).
inline constexpr std::string_view kToolLineGutter = "    \u2502 ";

// Tool name to renderer style ("bold bright_blue"); a fresh copy at every call.
std::map<std::string, std::string> get_rich_tool_styles();

// The todo list's text form shown by the plain todo table: the tools core's todo
// manager formatting, which sits above this layer and registers itself at start-up
// (a throw-away manager per call, given the list, asked for its text). Until then
// the list is shown as its JSON text.
using TodoTextFormatter = std::function<Line(const Json& todos)>;
void set_todo_text_formatter(TodoTextFormatter formatter);

class RichRenderer {
public:
    // Draws through the console on standard output.
    RichRenderer();
    // `console` may be null: every operation then takes its plain form, written to
    // `plain_out`, whose screen is `plain_height` lines high (unset: the height of
    // the terminal on standard output, read at every use).
    RichRenderer(std::shared_ptr<Console> console, OutputGate& plain_out,
                 std::optional<int> plain_height = std::nullopt);
    ~RichRenderer();
    RichRenderer(const RichRenderer&) = delete;
    RichRenderer& operator=(const RichRenderer&) = delete;

    void start_spinner(const std::string& text = "Thinking...", const std::string& model_name = "");
    void stop_spinner();

    void start_streaming(bool transient = false);
    void append_text(std::string_view chunk);
    void stop_streaming(bool persist = true);

    void print_tool_call(const std::string& tool_name, const Line& summary);
    void print_tool_call(const std::string& tool_name, const std::string& summary) {
        print_tool_call(tool_name, Line{Span{summary, {}}});
    }
    void print_tool_result_panel(const std::string& tool_name, const std::string& content,
                                 const std::optional<std::string>& language = std::nullopt, bool success = true);
    void print_error_panel(const std::string& title, const std::string& content);
    // On a screen, as many items as it can show below the list's frame and above
    // the prompt, then one dim line "… and N more" for the rest; every item in a
    // pipe or a file.
    void print_todo_list(const Json& todos);
    void print_rule(const std::string& title = "");

    // Stops any live region and forgets the stream, printing nothing.
    void force_cleanup();

    // Markdown of `text`, code in the Monokai colours, indented by LEFT_PAD.
    Renderable md(std::string text) const;
    Renderable padded(Renderable renderable) const;

    // State, for the agent loop and tests.
    const std::string& buffer() const { return buffer_; }
    bool streaming() const { return streaming_; }
    bool spinning() const { return spinning_; }
    bool live() const { return live_ != nullptr; }
    bool live_failed() const { return live_failed_; }
    bool persisting() const { return persist_; }
    bool has_console() const { return console_ != nullptr; }

private:
    // The text of the running stream, read by the live region's own thread when it redraws.
    class StreamText;

    bool rich() const { return RICH_AVAILABLE && console_ != nullptr; }
    // The rows of the screen printed on; none for a pipe or a file.
    std::optional<int> screen_height() const;
    void print_every_todo(const Json& todos);
    void stop_live_quietly();
    void write_plain(std::string_view text);
    void write_plain(const Line& text);
    // Markdown of `text` through the console, as md() lays it out.
    void print_markdown(std::string_view text) const;

    std::string buffer_;
    std::unique_ptr<LiveRegion> live_;
    bool streaming_ = false;
    bool spinning_ = false;
    std::shared_ptr<Console> console_;
    bool live_failed_ = false;
    bool persist_ = true;

    OutputGate& plain_out_;
    std::optional<int> plain_height_;
    std::shared_ptr<StreamText> stream_text_;
};

// The one renderer of the process; never destroyed.
RichRenderer& renderer();

}  // namespace vantu::ui
