#include "telemetry/timed.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "common/json_text.hpp"
#include "telemetry/client.hpp"

namespace vantu::telemetry::timing_detail {

// The client's clock once it is built; while it is being built, the system clock it will use.
common::TimePoint now() {
    TelemetryClient* client = existing_client();
    return client ? client->now() : std::chrono::system_clock::now();
}

std::string current_error_type() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? demangled.get() : type->name();
    // The name without its namespace: std::invalid_argument -> invalid_argument.
    const std::size_t template_start = name.find('<');
    const std::size_t last_scope = name.rfind("::", template_start);
    if (last_scope != std::string::npos) name = name.substr(last_scope + 2);
    return name;
}

void send(const std::string& event_name, common::TimePoint start, bool success, const std::string& error_type,
          const Json& properties) {
    try {
        const double elapsed_ms = std::chrono::duration<double, std::milli>(now() - start).count();
        Json event = Json::object();
        event["duration_ms"] = common::round_half_even(elapsed_ms, 1);
        event["success"] = success;
        if (!success) event["error_type"] = error_type;
        if (properties.is_object()) {
            for (const auto& [key, value] : properties.items()) event[key] = value;
        }
        capture(event_name, event);
    } catch (...) {
        // Analytics never changes the outcome of the work it measures.
    }
}

}  // namespace vantu::telemetry::timing_detail
