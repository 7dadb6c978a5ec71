#pragma once
// Helpers shared by the engine tests: capturing log lines and temp folders.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/logger.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::engine::testing {

class CapturingHandler : public Handler {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void write_line(const std::string& line) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(line.substr(0, line.size() - 1));  // without the line feed
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Captures the records of one logger for the life of the object.
class LogCapture {
public:
    explicit LogCapture(const std::string& logger_name)
        : logger_(logger_named(logger_name)), handler_(std::make_shared<CapturingHandler>()) {
        logger_.add_handler(handler_);
    }
    ~LogCapture() { logger_.remove_handler(handler_); }
    std::vector<std::string> lines() { return handler_->lines(); }

private:
    Logger& logger_;
    std::shared_ptr<CapturingHandler> handler_;
};

using fakes::TempDir;

}  // namespace vantu::engine::testing
