/*
 * Carries a message from a named logger to the handlers attached to it and to its ancestors.
 * Logger::log tests the level once and builds a record, Logger::handle walks the parent links, and
 * each handler formats and writes the record under its own mutex. Loggers live in a process-wide
 * registry that creates parents before children and deletes nothing, so a returned reference stays
 * valid. The package logger gets its console and file handlers from setup_logging, which logger()
 * runs on its first call.
 */
#include "engine/logger.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <stdexcept>

#include "common/process_wide.hpp"
#include "common/terminal_output.hpp"
#include "common/utf8.hpp"

namespace vantu::engine {

namespace {

// With these a console line reads like "14:05:09 - vantu.nodeflow - WARNING - text". Both outputs
// pass a date format, so format_time adds milliseconds to neither.
constexpr const char* kConsoleFormat = "%(asctime)s - %(name)s - %(levelname)s - %(message)s";
constexpr const char* kConsoleDatefmt = "%H:%M:%S";
constexpr const char* kFileFormat = "%(asctime)s - %(name)s - %(levelname)s - %(message)s";
constexpr const char* kFileDatefmt = "%Y-%m-%d %H:%M:%S";

common::Guarded<std::function<LogColors()>>& colors_source() {
    return common::process_wide<std::function<LogColors()>, struct ColorsSource>();
}

// The mutex guards the map. The root stays outside the map and is set before the registry is first
// returned, so it can be read without the lock.
struct Registry {
    std::mutex mutex;
    std::map<std::string, Logger*> loggers;
    Logger* root = nullptr;
};

Registry& registry() {
    // Never destroyed: background threads may log while the process exits.
    static Registry* r = [] {
        auto* reg = new Registry;
        // The null parent marks the top and ends the upward walks in effective_level and handle.
        reg->root = new Logger("root", nullptr);
        reg->root->set_level(WARNING);
        return reg;
    }();
    return *r;
}

}  // namespace

std::string level_name(int level) {
    switch (level) {
        case CRITICAL:
            return "CRITICAL";
        case ERROR:
            return "ERROR";
        case WARNING:
            return "WARNING";
        case INFO:
            return "INFO";
        case DEBUG:
            return "DEBUG";
        case NOTSET:
            return "NOTSET";
        default:
            return "Level " + std::to_string(level);
    }
}

int level_from_name(const std::string& name) {
    // The aliases make the mapping one-way: "WARN" gives 30, but level_name(30) gives "WARNING".
    static const std::map<std::string, int> levels = {{"CRITICAL", CRITICAL}, {"FATAL", CRITICAL}, {"ERROR", ERROR},
                                                      {"WARNING", WARNING},   {"WARN", WARNING},   {"INFO", INFO},
                                                      {"DEBUG", DEBUG},       {"NOTSET", NOTSET}};
    auto it = levels.find(name);
    if (it == levels.end()) throw std::invalid_argument("Unknown level: '" + name + "'");
    return it->second;
}

// ---- formatters ----------------------------------------------------------------

Formatter::Formatter(std::string fmt, std::string datefmt) : fmt_(std::move(fmt)), datefmt_(std::move(datefmt)) {}

std::string Formatter::format_time(const LogRecord& record) const {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(record.created);
    std::tm local{};
    // The result goes into a local tm, since handlers with different mutexes may format at the
    // same time and must not share localtime's static buffer.
    localtime_r(&seconds, &local);
    char buffer[256];
    const std::string pattern = datefmt_.empty() ? "%Y-%m-%d %H:%M:%S" : datefmt_;
    // strftime returns 0 when the text does not fit in the buffer, whose contents are then
    // unspecified; building the string from n gives an empty time in that case.
    const std::size_t n = std::strftime(buffer, sizeof buffer, pattern.c_str(), &local);
    std::string out(buffer, n);
    if (datefmt_.empty()) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(record.created.time_since_epoch()).count() % 1000;
        // A time of 1700000000045 ms leaves 45, printed as ",045"; eight bytes hold the comma,
        // three digits and the terminator.
        char frac[8];
        std::snprintf(frac, sizeof frac, ",%03d", static_cast<int>(ms));
        out += frac;
    }
    return out;
}

std::string Formatter::format(const LogRecord& record) const { return substitute(fmt_, record); }

common::StyledText Formatter::format_styled(const LogRecord& record) const {
    return common::StyledText{common::Span{format(record), {}}};
}

// Works in one pass over the format and does not rescan what it inserts, so a message that itself
// contains "%(name)s" comes out unchanged.
std::string Formatter::substitute(std::string_view fmt, const LogRecord& record) const {
    std::string out;
    std::size_t i = 0;
    while (i < fmt.size()) {
        if (fmt.compare(i, 2, "%(") == 0) {
            const std::size_t close = fmt.find(")s", i + 2);
            if (close != std::string::npos) {
                // For "%(name)s" at i = 0, close is 6 and the field is the 4 characters from index
                // 2.
                const std::string field(fmt.substr(i + 2, close - i - 2));
                bool known = true;
                if (field == "asctime") out += format_time(record);
                else if (field == "name") out += record.name;
                else if (field == "levelname") out += record.levelname;
                else if (field == "levelno") out += std::to_string(record.levelno);
                else if (field == "message") out += record.message;
                else known = false;
                if (known) {
                    i = close + 2;
                    continue;
                }
            }
        }
        // An unknown or unclosed placeholder advances by one character only, so a valid one
        // further on is still found: in "%(x %(name)s" the first field reads "x %(name", is copied
        // as text, and the name is then filled in.
        out += fmt[i++];
    }
    return out;
}

void set_log_colors_source(std::function<LogColors()> source) { colors_source().set(std::move(source)); }

std::vector<std::pair<std::string, common::Style>> ColoredFormatter::get_colors() {
    // Calling an empty std::function throws, so an empty source stands for the default palette.
    const LogColors colors =
        colors_source().with([](const std::function<LogColors()>& source) { return source ? source() : LogColors{}; });
    return {{"DEBUG", colors.debug},
            {"INFO", colors.info},
            {"WARNING", colors.warning},
            {"ERROR", colors.error},
            {"CRITICAL", colors.critical}};
}

common::StyledText ColoredFormatter::format_styled(const LogRecord& record) const {
    // Stays a default Style when no name matches, as for the level name "Level 25".
    common::Style colour;
    for (const auto& [name, style] : get_colors()) {
        if (name == record.levelname) colour = style;
    }
    // Each piece of the format around the level name is filled in as text.
    common::StyledText out;
    // The search runs over the format, not the finished line, so a message containing this
    // placeholder is not coloured.
    constexpr std::string_view kLevel = "%(levelname)s";
    std::size_t start = 0;
    while (true) {
        const std::size_t at = fmt_.find(kLevel, start);
        // On the last round `at` is npos; the length is then larger than what remains, and substr
        // cuts it to the rest of the format.
        const std::string_view piece = std::string_view(fmt_).substr(start, at - start);
        if (!piece.empty()) out.push_back(common::Span{substitute(piece, record), {}});
        if (at == std::string::npos) break;
        out.push_back(colour(record.levelname));
        start = at + kLevel.size();
    }
    return out;
}

// ---- handlers ------------------------------------------------------------------

void Handler::set_formatter(std::shared_ptr<Formatter> formatter) {
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
}

void Handler::handle(const LogRecord& record) {
    // Held through formatting and writing, so lines from several threads do not mix and the
    // formatter cannot be swapped halfway. The mutex is not recursive: a formatter or colour
    // source must not log back to this handler.
    std::lock_guard lock(mutex_);
    try {
        write_styled(formatter_->format_styled(record) + "\n");
    } catch (const std::exception&) {
        // A log line that cannot be written is dropped; logging never stops the caller.
    }
}

// Drops the styles and hands over to write_line. StreamHandler goes the other way, from write_line
// to write_styled, so it has to override both; otherwise the two would call each other without
// end.
void Handler::write_styled(const common::StyledText& line) { write_line(common::plain_text(line)); }

// A stream handler writes to a terminal, a pipe or a file someone reads on one:
// every escape in the text shows, and only the formatter's styles colour it.
void StreamHandler::write_line(const std::string& formatted) { write_styled({common::Span{formatted, {}}}); }

void StreamHandler::write_styled(const common::StyledText& formatted) {
    const std::string line = common::encode_styled(formatted);
    stream_->write(line.data(), static_cast<std::streamsize>(line.size()));
    stream_->flush();
}

FileHandler::FileHandler(const std::filesystem::path& path) {
    // Append mode keeps earlier runs' lines. If opening fails, the constructor throws and the
    // destructor does not run, so there is nothing to close.
    file_ = std::fopen(path.c_str(), "a");
    if (!file_) {
        throw std::runtime_error("cannot open log file '" + path.string() + "': " + std::strerror(errno));
    }
}

FileHandler::~FileHandler() {
    if (file_) std::fclose(file_);
}

void FileHandler::write_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), file_);
    // Pushes each line out of the C library's buffer at once, so it is not lost there if the
    // process aborts later.
    std::fflush(file_);
}

// ---- loggers -------------------------------------------------------------------

void Logger::set_level(int level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

int Logger::level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

int Logger::effective_level() const {
    for (const Logger* l = this; l; l = l->parent_) {
        // Locks are taken one logger at a time. With "vantu" at INFO (20) and "vantu.nodeflow" at
        // NOTSET, the child answers 20 and its DEBUG (10) records are dropped.
        const int lv = l->level();
        if (lv != NOTSET) return lv;
    }
    return NOTSET;
}

bool Logger::is_enabled_for(int level) const { return level >= effective_level(); }

void Logger::add_handler(std::shared_ptr<Handler> handler) {
    std::lock_guard lock(mutex_);
    // Compares pointers, not targets: adding the same handler twice has no effect, but two
    // handlers on one file both stay.
    for (const auto& h : handlers_) {
        if (h == handler) return;
    }
    handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
    std::lock_guard lock(mutex_);
    std::erase(handlers_, handler);
}

void Logger::clear_handlers() {
    std::lock_guard lock(mutex_);
    handlers_.clear();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::lock_guard lock(mutex_);
    return handlers_;
}

void Logger::log(int level, const std::string& message) {
    // The only level test on the way. Ancestors' levels are not consulted again, so a DEBUG record
    // accepted here also reaches handlers of a parent set to WARNING.
    if (!is_enabled_for(level)) return;
    handle(LogRecord{name_, level, level_name(level), message, std::chrono::system_clock::now()});
}

void Logger::handle(const LogRecord& record) {
    std::size_t found = 0;
    for (Logger* l = this; l; l = l->parent_) {
        // The copy lets handlers write without the logger's lock held, and its shared pointers
        // keep a handler alive if another thread removes it meanwhile.
        std::vector<std::shared_ptr<Handler>> hs;
        {
            std::lock_guard lock(l->mutex_);
            hs = l->handlers_;
        }
        // Counts the whole path, so one handler anywhere above is enough to turn off the fallback
        // below. A handler attached at two levels receives the record twice.
        found += hs.size();
        for (const auto& h : hs) h->handle(record);
    }
    if (found == 0 && record.levelno >= WARNING) {
        // The last resort when nothing is configured: the bare message.
        static std::mutex stderr_mutex;
        std::lock_guard lock(stderr_mutex);
        common::write_terminal(STDERR_FILENO, record.message + "\n");
    }
}

Logger& logger_named(const std::string& name) {
    Registry& reg = registry();
    if (name.empty() || name == "root") return *reg.root;
    std::lock_guard lock(reg.mutex);
    if (auto it = reg.loggers.find(name); it != reg.loggers.end()) return *it->second;
    // Every dotted prefix is a logger of its own, so records pass up through it.
    Logger* parent = reg.root;
    std::size_t start = 0;
    while (true) {
        // "vantu.a.b" is visited as "vantu", "vantu.a" and "vantu.a.b"; on the last round dot is
        // npos and substr gives the whole name.
        const std::size_t dot = name.find('.', start);
        const std::string prefix = name.substr(0, dot);
        auto it = reg.loggers.find(prefix);
        if (it == reg.loggers.end()) {
            // A logger's parent is fixed at construction, which is why prefixes are created from
            // the shortest up.
            it = reg.loggers.emplace(prefix, new Logger(prefix, parent)).first;
        }
        parent = it->second;
        if (dot == std::string::npos) return *parent;
        start = dot + 1;
    }
}

Logger& setup_logging(const std::string& level, const std::optional<std::filesystem::path>& log_file) {
    Logger& package = logger_named("vantu");
    // The name is resolved before the handlers are cleared, so an unknown level throws and leaves
    // the earlier setup as it was.
    std::string upper = level;
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    package.set_level(level_from_name(upper));
    package.clear_handlers();

    auto console = std::make_shared<StreamHandler>(std::cout);
    console->set_formatter(std::make_shared<ColoredFormatter>(kConsoleFormat, kConsoleDatefmt));
    package.add_handler(console);

    if (log_file && !log_file->empty()) {
        // Opening can throw; by then the new level and the console handler are already in place.
        auto file = std::make_shared<FileHandler>(*log_file);
        file->set_formatter(std::make_shared<Formatter>(kFileFormat, kFileDatefmt));
        package.add_handler(file);
    }
    return package;
}

// An empty name gives "vantu.", a child of the package logger rather than the package logger
// itself.
Logger& get_logger(const std::string& name) { return logger_named("vantu." + name); }

Logger& logger() {
    // The first call replaces any level and handlers set on "vantu" before it. Later setup_logging
    // calls still take effect here, because the static is a reference to the same logger.
    static Logger& configured = setup_logging("INFO");
    return configured;
}

}  // namespace vantu::engine
