/*
 * Checks how compute_api_base turns the FERROLT_API_URL setting into a backend address, and which
 * settings it refuses with BackendAddressError. Each case hands it a lookup built by env_with, so
 * the variables of the real process play no part.
 */
#include "engine/api_base.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vantu::engine {
namespace {

// The lookup holds its own copy of the map, so it may outlive the argument. A missing name gives
// nullopt, which differs from a name set to "".
Environment env_with(std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
        const auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(ApiBaseTest, SettingOrStoredAddressWithoutTrailingSlash) {
    struct Case {
        std::optional<std::string> setting;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "https://api.vantu.invalid"},
        {"", "https://api.vantu.invalid"},
        {"https://backend.example.com/", "https://backend.example.com"},
        {"https://backend.example.com/base//", "https://backend.example.com/base"},
        {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
        {"http://localhost:9/", "http://localhost:9"},
        {"http://[::1]:80", "http://[::1]:80"},
        {"http://127.10.0.1", "http://127.10.0.1"},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> values;
        // Left out of the map when unset: the first case tests an absent setting and the second a
        // present but empty one.
        if (c.setting) values["FERROLT_API_URL"] = *c.setting;
        EXPECT_EQ(compute_api_base(env_with(values)), c.expected) << c.setting.value_or("(unset)");
    }
}

TEST(ApiBaseTest, PlainHttpToAnotherHostIsRefused) {
    for (const std::string address :
         {"http://backend.example.com", "HTTP://backend.example.com/", "http://127.0.0.1.example.com:80",
          "http://127.0.0.1@example.com", "http://10.0.0.1"}) {
        try {
            compute_api_base(env_with({{"FERROLT_API_URL", address}}));
            ADD_FAILURE() << address << " was accepted";
        } catch (const BackendAddressError& e) {
            std::string shown = address;
            while (shown.back() == '/') shown.pop_back();
            EXPECT_EQ(std::string(e.what()), "Backend address must use https: " + shown);
        }
    }
}

}  // namespace
}  // namespace vantu::engine
