/*
 * Times one model request and hands its record to telemetry. The constructor takes the start time,
 * the request fills the shared values_, and success, failure and interrupt all end in finish(),
 * which sends the record; the two failure paths therefore set their fields before calling it.
 */
#include "llm/request_report.hpp"

#include "llm/service_error.hpp"

namespace vantu::llm {

RequestReport::RequestReport(std::string model, bool is_streaming, bool report_service_errors)
    : report_service_errors_(report_service_errors), start_(std::chrono::steady_clock::now()) {
    values_.model = std::move(model);
    values_.is_streaming = is_streaming;
}

void RequestReport::finish() {
    values_.duration_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    telemetry::track_model_request(values_);
}

void RequestReport::interrupted() {
    values_.success = false;
    values_.error_type = "UserInterrupt";
    finish();
}

void RequestReport::failed(const std::exception& failure) {
    values_.success = false;
    values_.error_type = failure_type_name(failure);
    // Comes after error_type is set, because the api_error carries the same name as the request
    // record.
    if (report_service_errors_) report_service_error(failure, *values_.error_type);
    finish();
}

void report_service_error(const std::exception& failure, const std::string& type_name) {
    std::optional<long> status;
    if (auto* service = dynamic_cast<const ServiceError*>(&failure)) status = service->status_code();
    telemetry::ApiError error;
    error.provider = "ferrolt";
    error.error_type = type_name;
    error.status_code = status;
    error.is_rate_limit = is_rate_limited(failure.what(), status);
    telemetry::track_api_error(error);
}

}  // namespace vantu::llm
