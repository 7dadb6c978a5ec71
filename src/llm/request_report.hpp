#pragma once
// The usage report of one whole (not streamed) model request.
#include <chrono>
#include <exception>
#include <string>

#include "common/interrupt.hpp"
#include "telemetry/telemetry.hpp"

namespace vantu::llm {

class RequestReport {
public:
    // Starts the clock. `report_service_errors`: also report failures as api_error.
    RequestReport(std::string model, bool is_streaming, bool report_service_errors);

    telemetry::ModelRequest& values() { return values_; }

    // Runs `request(values())` and reports it once, however it ends: a result as it
    // stands; an ordinary failure as failed (and as an api_error when asked); an
    // interrupt as failed too, since it got no answer, but as no service error.
    template <typename Request>
    auto run(Request&& request) {
        try {
            auto result = request(values_);
            finish();
            return result;
        } catch (const common::UserInterrupt&) {
            interrupted();
            throw;
        } catch (const std::exception& failure) {
            failed(failure);
            throw;
        }
    }

    // Reports the values as they stand, with the time since construction.
    void finish();

private:
    telemetry::ModelRequest values_;
    bool report_service_errors_;
    std::chrono::steady_clock::time_point start_;
    void interrupted();
    void failed(const std::exception& failure);
};

// Reports an ordinary failure of a request to the maker's service as an api_error.
void report_service_error(const std::exception& failure, const std::string& type_name);

}  // namespace vantu::llm
