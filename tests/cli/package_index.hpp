#pragma once
// The package index of the update tests: on 127.0.0.1, answering one record,
// or, without an answer, an address whose connections are refused.
#include <optional>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/scripted_http_server.hpp"

namespace vantu::cli::test_support {

class LoopbackPackageIndex {
public:
    explicit LoopbackPackageIndex(const std::optional<fakes::ScriptedAnswer>& answer) : listening_(answer.has_value()) {
        if (answer) {
            server_.answer_get("/vantu-cli/json", *answer);
        } else {
            refused_ = fakes::bind_loopback_socket(port_);
        }
    }
    ~LoopbackPackageIndex() {
        if (refused_ >= 0) ::close(refused_);
    }
    LoopbackPackageIndex(const LoopbackPackageIndex&) = delete;
    LoopbackPackageIndex& operator=(const LoopbackPackageIndex&) = delete;

    std::string url() const {
        return (listening_ ? server_.origin() : "http://127.0.0.1:" + std::to_string(port_)) + "/vantu-cli/json";
    }
    std::size_t request_count() const { return server_.request_count(); }

    // The record of a release whose info.version is `version`.
    static fakes::ScriptedAnswer announcing(const Json& version) {
        return fakes::ScriptedAnswer::json(200, {{"info", {{"version", version}}}});
    }

private:
    fakes::ScriptedHttpServer server_;
    bool listening_;
    int port_ = 0;
    int refused_ = -1;
};

}  // namespace vantu::cli::test_support
