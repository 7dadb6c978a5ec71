#pragma once
// Named loggers in a dot-separated hierarchy ("vantu", "vantu.swarm", ...)
// whose records pass up to the handlers of their parents, and the setup of the
// package logger "vantu": a coloured console handler on standard output and,
// on request, a plain handler appending to a log file.
//
// With no handler anywhere on a record's way up, records of level WARNING and
// above are written to the error output as their bare message.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/terminal_output.hpp"

namespace vantu::engine {

enum LogLevel : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", ... for the five levels; "Level N" for any other number.
std::string level_name(int level);
// The level of an upper-case name (WARN and FATAL too, and NOTSET);
// throws std::invalid_argument "Unknown level: 'name'" for any other.
int level_from_name(const std::string& name);

struct LogRecord {
    std::string name;  // the logger's name
    int levelno = 0;
    std::string levelname;
    std::string message;
    std::chrono::system_clock::time_point created;
};

class Formatter {
public:
    // `fmt` knows %(asctime)s, %(name)s, %(levelname)s, %(levelno)s and %(message)s;
    // `datefmt` is a strftime format of local time (empty: "%Y-%m-%d %H:%M:%S,mmm").
    explicit Formatter(std::string fmt = "%(message)s", std::string datefmt = "");
    virtual ~Formatter() = default;
    virtual std::string format(const LogRecord& record) const;
    // The formatted record as styled text; plain text unless a formatter styles it.
    virtual common::StyledText format_styled(const LogRecord& record) const;
    std::string format_time(const LogRecord& record) const;

protected:
    // `fmt` with the record's fields put in.
    std::string substitute(std::string_view fmt, const LogRecord& record) const;

    std::string fmt_;
    std::string datefmt_;
};

// The colours of the five level names. The theme supplies them; until it does,
// the values below are used.
struct LogColors {
    common::Style debug = common::Style::foreground("36");
    common::Style info = common::Style::foreground("32");
    common::Style warning = common::Style::foreground("33");
    common::Style error = common::Style::foreground("31");
    common::Style critical = common::Style::foreground("35");
};
// The terminal theme installs its palette here; read at every formatted record.
void set_log_colors_source(std::function<LogColors()> source);

class ColoredFormatter : public Formatter {
public:
    using Formatter::Formatter;
    // The level name in its colour; the rest of the line, the record's name and
    // message included, is text.
    common::StyledText format_styled(const LogRecord& record) const override;
    // Level name -> colour, in level order, read from the theme at each call.
    static std::vector<std::pair<std::string, common::Style>> get_colors();
};

class Handler {
public:
    virtual ~Handler() = default;
    void set_formatter(std::shared_ptr<Formatter> formatter);
    // Formats the record and writes it as one line; never throws.
    void handle(const LogRecord& record);

protected:
    virtual void write_line(const std::string& line) = 0;
    // A styled line; by default written as its plain text.
    virtual void write_styled(const common::StyledText& line);

private:
    std::mutex mutex_;
    std::shared_ptr<Formatter> formatter_ = std::make_shared<Formatter>();
};

class StreamHandler : public Handler {
public:
    explicit StreamHandler(std::ostream& stream) : stream_(&stream) {}

protected:
    void write_line(const std::string& line) override;
    void write_styled(const common::StyledText& line) override;

private:
    std::ostream* stream_;
};

// Appends to the file, creating it when missing; throws std::runtime_error when
// the file cannot be opened.
class FileHandler : public Handler {
public:
    explicit FileHandler(const std::filesystem::path& path);
    ~FileHandler() override;

protected:
    void write_line(const std::string& line) override;

private:
    std::FILE* file_ = nullptr;
};

class Logger {
public:
    Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& name() const { return name_; }
    Logger* parent() const { return parent_; }

    void set_level(int level);
    int level() const;
    // The first level set on the way up (the root's is WARNING).
    int effective_level() const;
    bool is_enabled_for(int level) const;

    void add_handler(std::shared_ptr<Handler> handler);
    void remove_handler(const std::shared_ptr<Handler>& handler);
    void clear_handlers();
    std::vector<std::shared_ptr<Handler>> handlers() const;

    void log(int level, const std::string& message);
    void debug(const std::string& message) { log(DEBUG, message); }
    void info(const std::string& message) { log(INFO, message); }
    void warning(const std::string& message) { log(WARNING, message); }
    void error(const std::string& message) { log(ERROR, message); }
    void critical(const std::string& message) { log(CRITICAL, message); }

private:
    void handle(const LogRecord& record);

    const std::string name_;
    Logger* const parent_;
    mutable std::mutex mutex_;
    int level_ = NOTSET;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of a dotted name ("" is the root); created on first use, never destroyed.
Logger& logger_named(const std::string& name);

// Configures the package logger "vantu": level `level` (any case), every handler
// removed, a ColoredFormatter console handler on standard output, and a plain
// handler appending to `log_file` when one is named. Returns the package logger.
Logger& setup_logging(const std::string& level = "INFO",
                      const std::optional<std::filesystem::path>& log_file = std::nullopt);

// The logger "vantu." + name. Configures nothing.
Logger& get_logger(const std::string& name);

// The package logger as this component configures it once, on first use
// (level INFO, coloured console handler).
Logger& logger();

}  // namespace vantu::engine
