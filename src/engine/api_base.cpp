/*
 * Settles the backend's base address: compute_api_base picks and trims it, then host_of and
 * is_loopback_host decide whether plain http is acceptable. api_base does this once per process
 * and keeps the outcome, address or exception, for later callers.
 */
#include "engine/api_base.hpp"

#include <exception>
#include <mutex>

#include "engine/protected.hpp"

namespace vantu::engine {

namespace {

bool starts_with_ci(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The host of "scheme://[user@]host[:port][/...]", brackets of an IPv6 literal removed.
std::string host_of(const std::string& address) {
    const auto scheme_end = address.find("://");
    std::string rest = scheme_end == std::string::npos ? address : address.substr(scheme_end + 3);
    // The path goes first, so an '@' or ':' inside it cannot be taken for part of the host.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    // Brackets are handled before the cut at ':', which would split the literal: "[::1]:8080"
    // gives "::1".
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        return close == std::string::npos ? rest.substr(1) : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find(':'));
}

}  // namespace

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    if (host.rfind("127.", 0) != 0) return false;
    int dots = 0;
    // Digits and exactly three dots are required, so a name such as "127.example.com" is not
    // loopback.
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

std::string compute_api_base(const Environment& env) {
    std::string base;
    if (auto setting = env("FERROLT_API_URL"); setting && !setting->empty()) base = *setting;
    else base = get_url("api_base");
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (starts_with_ci(base, "http://") && !is_loopback_host(host_of(base))) {
        throw BackendAddressError("Backend address must use https: " + base);
    }
    return base;
}

std::string api_base() {
    static std::once_flag once;
    static std::string* value = nullptr;
    static std::exception_ptr* failure = nullptr;
    std::call_once(once, [] {
        // The exception is caught inside the lambda because one leaving call_once would make the
        // next call run it again.
        try {
            value = new std::string(compute_api_base(process_environment()));
        } catch (...) {
            failure = new std::exception_ptr(std::current_exception());
        }
    });
    if (failure) std::rethrow_exception(*failure);
    return *value;
}

}  // namespace vantu::engine
