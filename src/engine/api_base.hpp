#pragma once
// The backend's base address, shared by sign-in, the conversation mirror, the
// memory sync and the device heartbeat, so each inherits the same rules.
#include <stdexcept>
#include <string>

#include "engine/config.hpp"

namespace vantu::engine {

// The address refused: plain http to a host other than this machine would send
// tokens in clear.
struct BackendAddressError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// FERROLT_API_URL when set and not empty, else the stored string "api_base";
// trailing "/" characters dropped. Throws BackendAddressError ("Backend address
// must use https: <address>") for an http address whose host is not loopback;
// errors of the stored-string lookup reach the caller too.
std::string compute_api_base(const Environment& env);

// compute_api_base of the process environment, worked out once; a failure is
// raised again at every call.
std::string api_base();

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(const std::string& host);

}  // namespace vantu::engine
