/*
 * Tests read the store's JSON straight from disk through these helpers, so they check what was
 * written and not what the store reports.
 */
#pragma once
// A store in a temporary home with a clock the test sets, and the paths of its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/hashing.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "sessions/history_manager.hpp"
#include "sessions/sessions_test_support.hpp"

namespace vantu::sessions::testing {

class Store : public ::testing::Test {
protected:
    // Built in this order and destroyed in reverse: home and time zone are in place before the
    // store is built, and the clock outlives it.
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    SetClock clock;
    HistoryManager store{clock};
    const std::string project = "/work/app";

    // Hashes the path's bytes as given, so a Latin-1 path and its stored U+FFFD form give
    // different folders.
    std::filesystem::path project_dir(const std::string& path) const {
        return home.vantu() / "projects" / common::md5_hex(path).substr(0, 12);
    }
    std::filesystem::path session_path(const std::string& id, const std::string& path = "/work/app") const {
        return project_dir(path) / (id + ".jsonl");
    }
    Json metadata(const std::string& path = "/work/app") const {
        return read_json(project_dir(path) / "metadata.json");
    }
    Json index() const { return read_json(home.vantu() / "index.json"); }
    // Null when no listed session has the id; the file must hold "sessions", since [] on a const
    // Json cannot add it.
    Json entry(const std::string& id, const std::string& path = "/work/app") const {
        const Json meta = metadata(path);
        for (const Json& e : meta["sessions"]) {
            if (e["id"] == id) return e;
        }
        return nullptr;
    }
};

}  // namespace vantu::sessions::testing
