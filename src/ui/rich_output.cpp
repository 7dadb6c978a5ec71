#include "ui/rich_output.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "ui/markdown_render.hpp"
#include "ui/style.hpp"
#include "ui/syntax.hpp"
#include "ui/theme.hpp"

namespace vantu::ui {

namespace {

// An item's field as text: its default when missing, its printed form when not a text.
std::string field_text(const Json& item, const char* key, const std::string& fallback) {
    if (!item.is_object()) return fallback;
    auto found = item.find(key);
    if (found == item.end()) return fallback;
    if (found->is_string()) return found->get<std::string>();
    return common::str_of(*found);
}

std::string item_status(const Json& item) { return field_text(item, "status", "pending"); }

std::string shown_text(const Json& item) {
    std::string content = field_text(item, "content", "");
    if (item_status(item) == "in_progress") return field_text(item, "activeForm", content);
    return content;
}

// The todo list as the terminal may show it: every text in it on one line, its
// controls in their visible form.
Json shown_todos(const Json& value) {
    if (value.is_string()) return common::terminal_safe_line(value.get<std::string>());
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value) out.push_back(shown_todos(item));
        return out;
    }
    if (!value.is_object()) return value;
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
        out[common::terminal_safe_line(it.key())] = shown_todos(it.value());
    return out;
}

// The lines around the todo list's items: an empty line, the table's top rule,
// header and header rule, its bottom rule and an empty line; in the plain form
// an empty line, the title, two rules and an empty line.
constexpr int kTodoTableFrameLines = 6;
constexpr int kTodoPlainFrameLines = 5;
// The prompt that follows: two empty lines, its rule, an empty line and the input line.
constexpr int kPromptLines = 5;

// How many of `count` items a screen `height` lines high shows below the frame
// and above the prompt; when not all, one more line tells how many are left out.
// At least one item is drawn.
std::size_t todo_rows_that_fit(std::size_t count, int height, int frame_lines) {
    const long room = static_cast<long>(height) - frame_lines - kPromptLines;
    if (room >= 0 && count <= static_cast<std::size_t>(room)) return count;
    return std::min<std::size_t>(count, static_cast<std::size_t>(std::max(1L, room - 1)));
}

std::mutex g_formatter_mutex;
TodoTextFormatter g_todo_formatter;

// A screen is never this tall: a live view lays out no more of its text.
constexpr std::size_t kMostLiveRows = 1000;

// A live view (`most_rows` bounded) lays out its text again at each redraw, so
// in smaller pieces, cut between blocks as any are.
Renderable markdown_renderable(std::function<std::string()> text, std::size_t most_rows = SIZE_MAX) {
    return [text = std::move(text), most_rows](int width) {
        return render_markdown(text(), width, most_rows,
                               most_rows == SIZE_MAX ? kMarkdownPieceWeight : kMarkdownLivePieceWeight);
    };
}

// A Markdown body (a model's answer, of any length) laid out a piece at a time
// between the panel's borders, each piece's rows printed and let go as
// print_markdown does, with the empty row laying it out whole puts between two
// pieces; Ctrl+C is heard between pieces.
void print_markdown_panel(Console& console, std::string_view text, const PanelSpec& spec) {
    const int width = std::max(1, console.width() - LEFT_PAD);
    console.print(with_left_margin([&spec](int w) { return panel_top(spec, w); }, LEFT_PAD));
    bool first = true;
    render_markdown_pieces(text, panel_inner_width(spec, width), [&](Lines lines, bool goes_on) {
        if (common::on_interrupt_thread()) common::check_interrupt();
        if (lines.empty()) return;
        if (!first && !goes_on) lines.insert(lines.begin(), Line{});
        first = false;
        console.print(with_left_margin([&](int w) { return panel_body(lines, spec, w); }, LEFT_PAD));
    });
    console.print(with_left_margin([&spec](int w) { return panel_bottom(spec, w); }, LEFT_PAD));
}

Lines code_lines(const std::string& content, const std::string& language, int width) {
    const Style background = parse_style(std::string("on ") + std::string(kMonokaiBackground));
    Lines out;
    for (const Line& source : highlight_code(content, language)) {
        Line coloured;
        for (const Span& span : source) coloured.push_back(Span{span.text, span.style.with(background)});
        for (const Line& piece : wrap_line(coloured, width)) out.push_back(pad_line(piece, width, background));
    }
    return out;
}

// A summary's line breaks (a command's) in plain output: each continuation line
// starts with the gutter.
Line plain_summary(Line summary) {
    for (Span& span : summary) span.text = common::replace_all(span.text, "\n", "\n" + std::string(kToolLineGutter));
    return summary;
}

// The tool line laid out at the width: its first line takes the whole width;
// every line after it, whether the summary broke it or the width wrapped it,
// starts with the gutter, so nothing in a summary can begin a line the way a
// tool line does.
Renderable tool_line_renderable(Line line) {
    return [line = std::move(line)](int width) {
        const int gutter_width = text_width(kToolLineGutter);
        Lines lines = wrap_line(line, width, width - gutter_width);
        for (std::size_t i = 1; i < lines.size(); ++i)
            lines[i].insert(lines[i].begin(), Span{std::string(kToolLineGutter), parse_style("dim")});
        return lines;
    };
}

}  // namespace

std::map<std::string, std::string> get_rich_tool_styles() {
    return {
        {"bash", "bold bright_blue"},
        {"bash_output", "bold bright_blue"},
        {"kill_shell", "bold bright_blue"},
        {"read", "bold yellow"},
        {"write", "bold bright_red"},
        {"edit", "bold bright_magenta"},
        {"multi_edit", "bold bright_magenta"},
        {"grep", "bold bright_cyan"},
        {"glob", "bold bright_green"},
        {"web_search", "bold purple4"},
        {"tavily_extract", "bold purple4"},
        {"todo_write", "dim"},
        {"browser_goto", "bold bright_blue"},
        {"browser_click", "bold orange1"},
        {"browser_type", "bold orange1"},
        {"browser_get_dom", "bold purple"},
        {"browser_eval", "bold dark_violet"},
        {"analyze_image", "bold magenta1"},
        {"screenshot_and_analyze", "bold magenta1"},
        {"analyze_video", "bold magenta1"},
        {"create_pdf", "bold magenta"},
        {"skill", "bold bright_cyan"},
        {"delegate_to_swarm", "bold bright_blue"},
        {"delegate_to_web_agent", "bold bright_blue"},
    };
}

void set_todo_text_formatter(TodoTextFormatter formatter) {
    std::lock_guard lock(g_formatter_mutex);
    g_todo_formatter = std::move(formatter);
}

// The live view of an answer shows its first screenful, then "..."; a redraw lays
// out all the text it is given. Its start is all it needs, however long the
// answer grows: the whole of a very long answer, laid out at every redraw, would
// cost many times its size in memory and time.
constexpr std::size_t kLiveTextLimit = 256 * 1024;

class RichRenderer::StreamText {
public:
    void append(std::string_view chunk) {
        std::lock_guard lock(mutex_);
        if (text_.size() >= kLiveTextLimit) return;
        std::string_view taken = chunk.substr(0, kLiveTextLimit - text_.size());
        if (taken.size() < chunk.size()) taken.remove_suffix(common::incomplete_utf8_tail(taken));
        text_.append(taken);
    }
    std::string snapshot() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

RichRenderer::RichRenderer()
    : RichRenderer(RICH_AVAILABLE ? std::shared_ptr<Console>(&stdout_console(), [](Console*) {}) : nullptr,
                   stdout_gate()) {}

RichRenderer::RichRenderer(std::shared_ptr<Console> console, OutputGate& plain_out, std::optional<int> plain_height)
    : console_(std::move(console)), plain_out_(plain_out), plain_height_(plain_height) {}

RichRenderer::~RichRenderer() { stop_live_quietly(); }

Renderable RichRenderer::padded(Renderable renderable) const {
    return with_left_margin(std::move(renderable), LEFT_PAD);
}

Renderable RichRenderer::md(std::string text) const {
    return padded(markdown_renderable([text = std::move(text)] { return text; }));
}

// A piece at a time: the lines of the whole of a long answer, and their copies on
// the way to the screen, would take many times its size. Ctrl+C is heard between
// pieces, as while the answer streamed.
void RichRenderer::print_markdown(std::string_view text) const {
    bool first = true;
    render_markdown_pieces(text, std::max(1, console_->width() - LEFT_PAD), [&](Lines lines, bool goes_on) {
        if (common::on_interrupt_thread()) common::check_interrupt();
        if (lines.empty()) return;
        if (!first && !goes_on) console_->print_empty_line();
        first = false;
        console_->print(padded([&lines](int) { return std::move(lines); }));
    });
}

void RichRenderer::write_plain(std::string_view text) { plain_out_.write(text); }

void RichRenderer::write_plain(const Line& text) { plain_out_.write(text); }

void RichRenderer::stop_live_quietly() {
    if (!live_) return;
    try {
        live_->stop();
    } catch (const std::exception&) {
        // Stopping only draws; the region is dropped either way.
    }
    live_.reset();
}

// ---- spinner ----

void RichRenderer::start_spinner(const std::string& text, const std::string& model_name) {
    if (!rich()) return;
    Line label{Span{" " + text, parse_style("bold")}};
    if (!model_name.empty()) label.push_back(Span{"  " + model_name, parse_style("dim italic")});
    const auto started = std::chrono::steady_clock::now();
    Renderable spinner = [label, started](int width) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        Line line{Span{spinner_frame(seconds) + " ", {}}};
        line.insert(line.end(), label.begin(), label.end());
        return wrap_line(line, width);
    };
    live_ = std::make_unique<LiveRegion>(
        *console_, padded(spinner),
        LiveRegion::Settings{
            .refresh_per_second = 20.0, .transient = true, .ellipsis_overflow = false, .animated = true});
    spinning_ = true;
    live_->start();
}

void RichRenderer::stop_spinner() {
    if (!live_ || !spinning_) return;
    stop_live_quietly();
    spinning_ = false;
}

// ---- streaming ----

void RichRenderer::start_streaming(bool transient) {
    buffer_.clear();
    streaming_ = true;
    persist_ = !transient;
    live_failed_ = false;
    if (!rich()) return;
    if (live_) {
        // A spinner left running is replaced by the stream; a later stop_spinner
        // must not take the stream's region down with it.
        stop_live_quietly();
        spinning_ = false;
    }
    try {
        stream_text_ = std::make_shared<StreamText>();
        auto text = stream_text_;
        live_ = std::make_unique<LiveRegion>(
            *console_, padded(markdown_renderable([text] { return text->snapshot(); }, kMostLiveRows)),
            LiveRegion::Settings{
                .refresh_per_second = 12.0, .transient = true, .ellipsis_overflow = true, .animated = false});
        live_->start();
    } catch (const std::exception&) {
        live_.reset();
    }
}

void RichRenderer::append_text(std::string_view raw_chunk) {
    // The answer is the model's text: shown with its controls made visible, while
    // what the agent keeps and sends back stays as it came.
    const std::string chunk = common::terminal_safe(raw_chunk);
    buffer_.append(chunk);
    if (live_ && streaming_) {
        try {
            if (!stream_text_) throw std::logic_error("no stream text");
            // The region lays the text out when it redraws, not per chunk.
            stream_text_->append(chunk);
            auto text = stream_text_;
            live_->update(padded(markdown_renderable([text] { return text->snapshot(); }, kMostLiveRows)));
        } catch (const std::exception&) {
            live_failed_ = true;
            stop_live_quietly();
        }
        return;
    }
    if (streaming_) {
        write_plain(chunk);
        std::fflush(stdout);
    }
}

void RichRenderer::stop_streaming(bool persist) {
    if (!streaming_) return;
    streaming_ = false;
    const bool had_live = live_ != nullptr;
    const bool live_was_healthy = had_live && !live_failed_;
    stop_live_quietly();
    stream_text_.reset();
    const bool should_persist = persist && persist_;
    if (should_persist && !common::strip(buffer_).empty()) {
        if (live_was_healthy && rich()) {
            std::fflush(stdout);
            print_markdown(buffer_);
        } else if (!had_live) {
            write_plain("\n");
        }
    }
    buffer_.clear();
    live_failed_ = false;
}

// ---- tool lines and panels ----

// The summary's maker may colour parts of it with the palette; its line breaks
// (a command's) are kept, each continuation line starting with the gutter.
void RichRenderer::print_tool_call(const std::string& tool_name, const Line& summary) {
    const std::string shown_name = common::terminal_safe_marked(tool_name);
    if (!rich()) {
        const Style* colour = palette().tool_color(tool_name);
        write_plain("  • " + Span{shown_name, colour ? *colour : Style{}} + " " + plain_summary(summary) + "\n");
        return;
    }
    auto styles = get_rich_tool_styles();
    auto found = styles.find(tool_name);
    Style name_style = parse_style(found != styles.end() ? found->second : "bold");
    const Style dim = parse_style("dim");
    Line line{Span{"  ", {}}, Span{"● ", dim}, Span{shown_name, name_style}, Span{"  ", dim}};
    for (const Span& span : summary) line.push_back(Span{span.text, dim.with(span.style)});
    console_->print(padded(tool_line_renderable(std::move(line))));
}

void RichRenderer::print_tool_result_panel(const std::string& raw_name, const std::string& raw_content,
                                           const std::optional<std::string>& language, bool success) {
    const std::string tool_name = common::terminal_safe_line(raw_name);
    const std::string content = common::terminal_safe(raw_content);
    if (!rich()) {
        std::string out = "\n  ┌─ " + tool_name + " ";
        std::size_t name_length = common::cp_length(tool_name);
        out += repeat("─", static_cast<int>(name_length < 55 ? 55 - name_length : 0)) + "┐\n";
        for (const std::string& piece : common::split_lines_lf(content)) {
            std::string cut = common::cp_prefix(piece, 56);
            out += "  │ " + cut + std::string(56 - common::cp_length(cut), ' ') + " │\n";
        }
        out += "  └" + repeat("─", 58) + "┘\n\n";
        write_plain(out);
        return;
    }
    PanelSpec spec{
        .title = tool_name, .title_style = parse_style("bold"), .border_style = parse_style(success ? "green" : "red")};
    Renderable body;
    if (language && !language->empty()) {
        body = [content, lang = *language](int width) { return code_lines(content, lang, width); };
    } else if (content.find('\n') != std::string::npos) {
        print_markdown_panel(*console_, content, spec);
        return;
    } else {
        body = text_renderable(Line{Span{content, {}}});
    }
    console_->print(padded(panel(std::move(body), std::move(spec))));
}

void RichRenderer::print_error_panel(const std::string& raw_title, const std::string& raw_content) {
    // Error texts often quote a service or a tool word for word.
    const std::string title = common::terminal_safe_line(raw_title);
    const std::string content = common::terminal_safe(raw_content);
    if (!rich()) {
        const std::string bar = "  " + repeat("=", 58) + "\n";
        std::string out = "\n" + bar + "    " + title + "\n" + bar;
        for (const std::string& piece : common::split_lines_lf(content)) out += "    " + piece + "\n";
        out += bar + "\n";
        write_plain(out);
        return;
    }
    PanelSpec spec{.title = title, .title_style = parse_style("bold"), .border_style = parse_style("red")};
    console_->print(padded(panel(text_renderable(Line{Span{content, {}}}), std::move(spec))));
}

// ---- todo table ----

namespace {

TableSpec todo_table_spec() {
    TableSpec spec;
    spec.show_header = true;
    spec.header_style = parse_style("bold dim");
    spec.border_style = parse_style("dim");
    spec.columns = {
        TableColumn{.header = "#", .style = parse_style("dim"), .justify = Justify::Right, .width = 4},
        TableColumn{.header = "", .style = {}, .justify = Justify::Left, .width = 3},
        TableColumn{.header = "Task", .style = {}, .justify = Justify::Left, .width = 0, .min_width = 40, .ratio = 1},
    };
    return spec;
}

// The table's cells for one item, as the terminal may show it.
std::vector<Line> todo_row(const Json& item, std::size_t number) {
    const std::string status = item_status(item);
    std::string icon = "○", icon_style = "dim", text_style;
    if (status == "completed") {
        icon = "✓";
        icon_style = "green";
        text_style = "dim strike";
    } else if (status == "in_progress") {
        icon = "▶";
        icon_style = "cyan bold";
        text_style = "bold";
    }
    return {Line{Span{std::to_string(number), {}}}, Line{Span{icon, parse_style(icon_style)}},
            Line{Span{shown_text(item), parse_style(text_style)}}};
}

TodoTextFormatter todo_formatter() {
    std::lock_guard lock(g_formatter_mutex);
    return g_todo_formatter;
}

const std::string& todo_plain_rule() {
    static const std::string rule_line = "  " + repeat("─", 58) + "\n";
    return rule_line;
}

}  // namespace

std::optional<int> RichRenderer::screen_height() const {
    if (rich()) return console_->screen_height();
    return plain_height_ ? plain_height_ : screen_rows(STDOUT_FILENO);
}

void RichRenderer::print_todo_list(const Json& given_todos) {
    const std::optional<int> height = screen_height();
    if (!height && given_todos.is_array()) {
        print_every_todo(given_todos);
        return;
    }
    // Only the items drawn are made into text; the list itself stays whole with its owner.
    const std::size_t count = given_todos.is_array() ? given_todos.size() : 0;
    const std::size_t drawn =
        todo_rows_that_fit(count, height.value_or(0), rich() ? kTodoTableFrameLines : kTodoPlainFrameLines);
    Json todos;
    if (given_todos.is_array()) {
        todos = Json::array();
        for (std::size_t i = 0; i < drawn; ++i) todos.push_back(shown_todos(given_todos[i]));
    } else {
        todos = shown_todos(given_todos);
    }
    const Line more =
        drawn < count ? Line{Span{"… and " + std::to_string(count - drawn) + " more", parse_style("dim")}} : Line{};
    if (!rich()) {
        const TodoTextFormatter formatter = todo_formatter();
        const Line text = formatter ? formatter(todos) : Line{Span{common::dumps(todos), {}}};
        write_plain("\n  Task List:\n" + todo_plain_rule() + text + "\n" + (more.empty() ? Line{} : more + "\n") +
                    todo_plain_rule() + "\n");
        return;
    }
    TableSpec spec = todo_table_spec();
    std::size_t number = 1;
    for (const Json& item : todos.is_array() ? todos : Json::array()) spec.rows.push_back(todo_row(item, number++));
    console_->print_empty_line();
    console_->print(padded(table(std::move(spec))));
    if (!more.empty()) console_->print(padded(text_renderable(more)));
    console_->print_empty_line();
}

// A pipe or a file has room for every item. Each row is made and written in turn,
// so a long list is never laid out whole.
void RichRenderer::print_every_todo(const Json& todos) {
    if (!rich()) {
        const TodoTextFormatter formatter = todo_formatter();
        write_plain("\n  Task List:\n" + todo_plain_rule());
        if (!formatter) {
            write_plain(common::dumps(shown_todos(todos)) + "\n");
        } else if (todos.empty()) {
            write_plain(formatter(todos) + "\n");
        } else {
            for (const Json& item : todos) write_plain(formatter(Json::array({shown_todos(item)})) + "\n");
        }
        write_plain(todo_plain_rule() + "\n");
        return;
    }
    const TableParts parts = table_parts(todo_table_spec());
    console_->print_empty_line();
    console_->print(padded(parts.top));
    std::size_t number = 1;
    for (const Json& item : todos) console_->print(padded(parts.row(todo_row(shown_todos(item), number++))));
    console_->print(padded(parts.bottom));
    console_->print_empty_line();
}

// ---- rule and cleanup ----

void RichRenderer::print_rule(const std::string& title) {
    if (!rich()) {
        if (title.empty()) {
            write_plain("  " + repeat("─", 58) + "\n");
        } else {
            std::size_t length = common::cp_length(title);
            write_plain("  ── " + title + " " + repeat("─", static_cast<int>(length < 54 ? 54 - length : 0)) + "\n");
        }
        return;
    }
    console_->print(padded(rule(title, parse_style("dim"))));
}

void RichRenderer::force_cleanup() {
    stop_live_quietly();
    stream_text_.reset();
    streaming_ = false;
    spinning_ = false;
    buffer_.clear();
    live_failed_ = false;
}

RichRenderer& renderer() {
    static RichRenderer* instance = new RichRenderer();
    return *instance;
}

}  // namespace vantu::ui
