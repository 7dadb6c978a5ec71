/*
 * Lets the user choose a saved session or a project on the terminal and returns the choice as data
 * for the caller to act on. Session rows are gathered from the store, sorted by last message, cut
 * to MAX_SESSIONS, titled, and turned into one menu text per row. With a terminal on both ends a
 * TerminalMenu shows those texts; otherwise a numbered list is printed and a reply read. Position
 * ties the lists together: text i stands for row i, so neither may be reordered or shortened once
 * the texts are built. Choosing a session that another process holds brings the menu up again.
 */
#include "sessions/session_picker.hpp"

#include <poll.h>
#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "common/project_folders.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "sessions/history_manager.hpp"
#include "sessions/session_display.hpp"
#include "sessions/session_lock.hpp"
#include "sessions/session_titles.hpp"
#include "ui/key_decoder.hpp"
#include "ui/style.hpp"
#include "ui/terminal.hpp"
#include "ui/terminal_menu.hpp"
#include "ui/theme.hpp"

namespace vantu::sessions {
namespace {

// Both widths count code points and are shared by the header and the rows, so changing one here
// moves both together.
constexpr std::size_t kTitleWidth = 40;
constexpr std::size_t kProjectWidth = 15;
constexpr std::string_view kProjectRule = "  ────────────────────────────────────────";

// Measures code points, not bytes, so an accented letter takes one column of padding rather than
// two. Text that is already too long comes back uncut, which is why session_row_text shortens its
// columns before padding them.
std::string pad_right(const std::string& text, std::size_t width) {
    const std::size_t length = common::cp_length(text);
    return length >= width ? text : text + std::string(width - length, ' ');
}

std::string pad_left(const std::string& text, std::size_t width) {
    const std::size_t length = common::cp_length(text);
    return length >= width ? text : std::string(width - length, ' ') + text;
}

// One row per session of every project whose name holds the filter, in index
// order and, within a project, in its session list's order.
std::vector<SessionRow> gather_rows(const HistoryManager& store, const std::optional<std::string>& filter) {
    // An absent filter and an empty one both end as an empty string, which turns the name test
    // below off and keeps all projects.
    const std::string wanted = filter ? common::to_lower(*filter) : "";
    std::vector<SessionRow> rows;
    for (const ProjectEntry& project : store.get_all_projects()) {
        if (!wanted.empty() && common::to_lower(project.name).find(wanted) == std::string::npos) continue;
        // Made before the store is asked and alive until the end of this pass, so the lookup by
        // path runs while it exists. holder_of builds the same object from the row's project_id,
        // which is why the row carries that id.
        const common::FolderOfProject folder(project.path, project.id);
        for (SessionEntry& session : store.get_all_sessions(project.path))
            rows.push_back(SessionRow{project.name, project.path, std::move(session), "", "", project.id});
    }
    return rows;
}

// The other vantu holding the row's session, if any.
std::optional<pid_t> holder_of(const HistoryManager& store, const SessionRow& row) {
    const common::FolderOfProject folder(row.project_path, row.project_id);
    return store.session_holder(row.project_path, row.session.id);
}

// Newest last message first; equal times keep the order they were gathered in.
void sort_newest_first(std::vector<SessionRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const SessionRow& a, const SessionRow& b) {
        // The times are compared as text, so this is time order as long as the timestamps share
        // one sortable form. A session without a last message compares as empty and lands at the
        // end.
        return a.session.last_message.value_or("") > b.session.last_message.value_or("");
    });
}

void print_no_sessions(const ui::Palette& theme, const std::optional<std::string>& filter) {
    ui::print_out("\n  " + theme.MUTED("No sessions found.") + "\n");
    // An empty filter is not mentioned, matching gather_rows, which treats it as no filter.
    if (filter && !filter->empty()) ui::print_out("  " + theme.MUTED("(Filtered by: " + *filter + ")") + "\n");
}

void print_header(const ui::Palette& theme, std::size_t total) {
    // The two spaces of indent and the two inside the muted text make four columns, the width of
    // the session menu's cursor, so the headings stand over their columns. "When" is padded to 8,
    // as the time is in session_row_text.
    common::StyledText header = "\n  " +
                                theme.MUTED("  " + pad_right("Session", kTitleWidth) + "  " +
                                            pad_right("Project", kProjectWidth) + "  " + "    When" + "  " + "   ") +
                                "\n";
    // The rule starts two columns left of the row text, and the 24 makes both end together: a row
    // is 40 + 2 + 15 + 2 + 8 + 2 + 3 + 5 = 77 wide from column 4, the rule 79 from column 2, so
    // both reach column 81.
    header = header + "  " + theme.MUTED(ui::repeat("─", static_cast<int>(kTitleWidth + kProjectWidth + 24))) + "\n";
    // The total is the count before the list was cut, so this line appears just when some sessions
    // were left out.
    if (total > MAX_SESSIONS) {
        header = header + "  " +
                 theme.MUTED("Showing " + std::to_string(MAX_SESSIONS) + " of " + std::to_string(total) + " sessions") +
                 "\n";
    }
    ui::print_out(header);
}

// The row behind a highlighted text: the position of the first equal item, when
// there is one and it is a position of the `row_count` rows.
std::optional<std::size_t> row_of(const std::vector<std::string>& items, std::size_t row_count,
                                  const std::string& selected_item) {
    if (selected_item.empty()) return std::nullopt;
    const auto found = std::find(items.begin(), items.end(), selected_item);
    const auto at = static_cast<std::size_t>(found - items.begin());
    if (found == items.end() || at >= row_count) return std::nullopt;
    return at;
}

// The settings both pickers share: cyan bold cursor and highlight, no clearing.
ui::TerminalMenuOptions picker_menu(const std::vector<std::string>& items, std::string title, std::string cursor) {
    ui::TerminalMenuOptions options;
    // The list is copied, so the caller's own one stays intact for row_of to search while the menu
    // runs.
    options.entries = items;
    options.title = std::move(title);
    options.cursor = std::move(cursor);
    options.cursor_style = {"fg_cyan", "bold"};
    options.highlight_style = {"fg_cyan", "bold"};
    return options;
}

// One reply typed at the prompt, without its line end; nothing for Ctrl+C or the
// end of input. Reads a byte at a time so nothing after the line is taken from
// the input.
std::optional<std::string> read_reply(int in_fd) {
    std::string line;
    while (true) {
        pollfd fds[2] = {{in_fd, POLLIN, 0}, {common::interrupt_fd(), POLLIN, 0}};
        // A negative interrupt descriptor leaves just the input to wait on. There is no timeout,
        // so the wait lasts until input, an interrupt or a signal comes.
        const int ready = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno != EINTR) return std::nullopt;
        // Checked before the poll result, because a signal can make poll fail with EINTR and the
        // interrupt must still end the prompt. It is cleared here since cancelling the prompt has
        // dealt with it; left pending, it would cancel the next prompt as well.
        if (common::interrupt_pending()) {
            common::clear_interrupt();
            return std::nullopt;
        }
        if (ready <= 0) continue;
        char byte = 0;
        const ssize_t got = ::read(in_fd, &byte, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Input that ends without a line break still counts as a reply if something was typed. If
        // numbered_picker refuses that text, its next read finds nothing and cancels, so the
        // prompt does not repeat forever.
        if (got <= 0)
            return line.empty() ? std::nullopt : std::optional<std::string>(ui::without_terminal_answers(line));
        if (byte == '\n') return ui::without_terminal_answers(line);
        line.push_back(byte);
    }
}

// A whole decimal number with an optional sign; nothing for anything else.
std::optional<long long> whole_number(const std::string& text) {
    std::size_t at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    // Catches both an empty text and a lone sign, and so makes the look at text[0] after the loop
    // valid.
    if (at == text.size()) return std::nullopt;
    long long value = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // Past any row count the exact value no longer matters.
        value = std::min<long long>(value * 10 + (text[i] - '0'), 1LL << 40);
    }
    return text[0] == '-' ? -value : value;
}

}  // namespace

bool HAS_TERM_MENU() {
    // Worked out once, at the first call, and kept for the rest of the process. Both ends must be
    // a terminal, so piping either one leads to the numbered list.
    static const bool available = ui::stdin_is_terminal() && ui::stdout_is_terminal();
    return available;
}

std::string session_row_text(const SessionRow& row, common::Clock& clock) {
    // Cutting and then padding to the same width gives exactly 40 and 15 code points, so the
    // columns after them line up.
    const std::string title = common::cp_prefix(row.display_title, kTitleWidth);
    const std::string project = common::cp_prefix(row.project_name.value_or(""), kProjectWidth);
    return pad_right(title, kTitleWidth) + "  " + pad_right(project, kProjectWidth) + "  " +
           pad_left(time_ago(row.session.last_message, clock), 8) + "  " +
           pad_left(count_text(row.session.message_count), 3) + " msgs";
}

std::string session_status_text(const SessionRow& row) {
    std::string text = row.display_title;
    if (text.empty()) text = "Untitled";
    const std::string description = row.session.description.value_or("");
    // A description takes the place of both path and duration, cut to 80 code points. Without one
    // the text reads title, path and duration, and the duration is dropped when format_duration
    // gives nothing.
    if (!description.empty()) return text + "  |  " + common::cp_prefix(description, 80);
    const std::string& path = row.project_path;
    const std::string duration =
        format_duration(row.session.started.value_or(""), row.session.last_message.value_or(""));
    if (!duration.empty()) return text + "  |  " + path + "  |  " + duration;
    return text + "  |  " + path;
}

std::string project_row_text(const ProjectEntry& project, common::Clock& clock) {
    return project.name + "  " + time_ago(project.last_active, clock) + " | " + count_text(project.session_count) +
           " sessions | " + count_text(project.message_count) + " msgs";
}

std::string project_preview_text(const ProjectEntry& project, common::Clock& clock) {
    const std::vector<std::string> lines = {
        "  " + project.name,
        std::string(kProjectRule),
        "  Path:      " + project.path,
        "  Sessions:  " + count_text(project.session_count),
        "  Messages:  " + count_text(project.message_count),
        "  Last used: " + time_ago(project.last_active, clock),
    };
    return common::join(lines, "\n");
}

// Returns a position counted from zero although the list is numbered from one: with three items
// "2" gives 1, while "0", "4" or "two" brings the hint and the prompt again. Both callers return
// early on an empty list, for which no number would be accepted.
std::optional<std::size_t> numbered_picker(const std::vector<std::string>& items, std::string_view title, int in_fd) {
    std::string listing = "\n" + std::string(title) + "\n\n";
    for (std::size_t i = 0; i < items.size(); ++i)
        listing += "  " + std::to_string(i + 1) + ". " + common::terminal_safe_line(items[i]) + "\n";
    listing += "  q. Cancel\n\n";
    ui::print_out(listing);
    while (true) {
        ui::print_out("Select: ");
        const std::optional<std::string> reply = read_reply(in_fd);
        if (!reply) return std::nullopt;
        // Stripped and lowered first, so " Q " cancels just as "q" does, and a reply of nothing
        // but spaces counts as empty.
        const std::string answer = common::to_lower(common::strip(*reply));
        if (answer.empty() || answer == "q") return std::nullopt;
        const std::optional<long long> number = whole_number(answer);
        if (number && *number >= 1 && *number <= static_cast<long long>(items.size()))
            return static_cast<std::size_t>(*number - 1);
        ui::print_out("  Enter 1-" + std::to_string(items.size()) + " or q to cancel\n");
    }
}

std::optional<PickedSession> show_session_picker(const HistoryManager& history_manager,
                                                 const std::optional<std::string>& filter_project) {
    const ui::Palette& theme = ui::palette();
    std::vector<SessionRow> rows = gather_rows(history_manager, filter_project);
    if (rows.empty()) {
        print_no_sessions(theme, filter_project);
        return std::nullopt;
    }
    sort_newest_first(rows);
    const std::size_t total = rows.size();
    // Comes after the sort, so the rows dropped are the ones with the oldest last message, and
    // before the titles, so no title is looked up for a row that is not shown.
    if (total > MAX_SESSIONS) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(MAX_SESSIONS), rows.end());
    for (SessionRow& row : rows) row.display_title = get_instant_title(row, history_manager);
    generate_titles_background(history_manager, rows);

    std::vector<std::string> menu_items;
    for (const SessionRow& row : rows) {
        // A session another vantu has open cannot be resumed here until it ends;
        // the mark leads the title column, which no preview pane covers.
        if (!holder_of(history_manager, row)) {
            menu_items.push_back(session_row_text(row));
            continue;
        }
        // The mark goes on a copy, so the status bar, the closing line and the returned title keep
        // the plain one. It takes 17 of the 40 title columns, leaving 23 for the title itself.
        // Either branch adds exactly one text, which keeps positions equal to those in rows.
        SessionRow marked = row;
        marked.display_title = "(open elsewhere) " + row.display_title;
        menu_items.push_back(session_row_text(marked));
    }
    print_header(theme, total);

    std::optional<std::size_t> chosen;
    for (;;) {
        if (HAS_TERM_MENU()) {
            ui::TerminalMenuOptions options =
                picker_menu(menu_items, "  ↑↓ navigate · Enter select · q quit\n", "  ❯ ");
            // The menu hands back the highlighted text rather than its position, so row_of finds
            // the row again. The lambdas refer to locals that outlive the menu, which is destroyed
            // at the end of the statement that shows it.
            options.status_bar = [&](const std::string& selected_item) -> std::string {
                const auto at = row_of(menu_items, rows.size(), selected_item);
                return at ? session_status_text(rows[*at]) : "";
            };
            options.status_bar_style = {"fg_yellow", "bold"};
            options.preview = [&](const std::string& selected_item) -> std::string {
                const auto at = row_of(menu_items, rows.size(), selected_item);
                return at ? build_preview(rows[*at], history_manager) : "";
            };
            options.preview_size = 0.45;
            options.preview_title = "Session Details";
            chosen = ui::TerminalMenu(std::move(options)).show();
        } else {
            chosen = numbered_picker(menu_items, "  Select session (1-" + std::to_string(rows.size()) + "):");
        }
        if (!chosen) return std::nullopt;
        // Asked again because another process may have opened or closed the session while the menu
        // was up, so the marks can be out of date. A held choice prints the holder's pid and loops
        // with the same texts. This is just a look and claims nothing, so the session can still be
        // taken afterwards.
        const std::optional<pid_t> holder = holder_of(history_manager, rows[*chosen]);
        if (!holder) break;
        ui::print_out("\n  " + theme.WARNING(open_elsewhere_text(*holder)) + "\n");
    }

    const SessionRow& row = rows[*chosen];
    const std::string& title = row.display_title;
    // The title and project name are made fit for the terminal for this line; the returned
    // PickedSession carries the title as it was.
    ui::print_out("\n  " + theme.SUCCESS.with(theme.BOLD)(common::terminal_safe_line(title)) + "  " +
                  theme.MUTED("(" + common::terminal_safe_line(row.project_name.value_or("")) + ")") + "\n\n");
    return PickedSession{row.project_path, row.session.id, title, row.project_id};
}

std::optional<ProjectEntry> show_project_picker(const HistoryManager& history_manager) {
    const ui::Palette& theme = ui::palette();
    const std::vector<ProjectEntry> projects = history_manager.get_all_projects();
    if (projects.empty()) {
        ui::print_out("\n  " + theme.MUTED("No projects found.") + "\n\n");
        return std::nullopt;
    }
    std::vector<std::string> menu_items;
    for (const ProjectEntry& project : projects) menu_items.push_back(project_row_text(project));
    ui::print_out("\n");

    std::optional<std::size_t> chosen;
    if (HAS_TERM_MENU()) {
        ui::TerminalMenuOptions options = picker_menu(menu_items, "  Projects", "  > ");
        options.preview = [&](const std::string& selected_item) -> std::string {
            const auto at = row_of(menu_items, projects.size(), selected_item);
            return at ? project_preview_text(projects[*at]) : "";
        };
        options.preview_size = 0.3;
        options.preview_title = "Details";
        chosen = ui::TerminalMenu(std::move(options)).show();
    } else {
        chosen = numbered_picker(menu_items, "  Select project:");
    }
    if (!chosen) return std::nullopt;
    // The position is valid here because the texts were built one per project in the same order.
    // The entry is returned as a copy, since the list ends with this call.
    return projects[*chosen];
}

}  // namespace vantu::sessions
