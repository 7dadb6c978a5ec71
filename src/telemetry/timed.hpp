#pragma once
// Timed work reported as one event named by the caller: duration_ms, success,
// error_type on failure, then the caller's properties. The work's result or
// error passes unchanged; a failed send never replaces it.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/interrupt.hpp"
#include "common/json.hpp"

namespace vantu::telemetry {

namespace timing_detail {
common::TimePoint now();  // the wall clock of the analytics client
// The type name of the exception being handled, demangled, without its namespace.
std::string current_error_type();
// Sends the event; any failure of the sending is dropped.
void send(const std::string& event_name, common::TimePoint start, bool success, const std::string& error_type,
          const Json& properties);
}  // namespace timing_detail

// Runs `block`, reports it and hands back its result (or lets its error through).
// The user's interrupt passes through with no event.
template <typename Block>
decltype(auto) track_timing(const std::string& event_name, const Json& properties, Block&& block) {
    const common::TimePoint start = timing_detail::now();
    try {
        if constexpr (std::is_void_v<decltype(block())>) {
            block();
            timing_detail::send(event_name, start, true, "", properties);
        } else {
            decltype(auto) result = block();
            timing_detail::send(event_name, start, true, "", properties);
            return result;
        }
    } catch (const common::UserInterrupt&) {
        throw;
    } catch (...) {
        timing_detail::send(event_name, start, false, timing_detail::current_error_type(), properties);
        throw;
    }
}

// A wrapper of `operation` with the same call signature, timing every call.
template <typename Operation>
auto track_timed(std::string event_name, Operation operation) {
    return
        [event_name = std::move(event_name), operation = std::move(operation)](auto&&... arguments) -> decltype(auto) {
            return track_timing(event_name, nullptr, [&]() -> decltype(auto) {
                return operation(std::forward<decltype(arguments)>(arguments)...);
            });
        };
}

}  // namespace vantu::telemetry
