#pragma once
// File helpers and a fresh session directory for the tool tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/temp_folders.hpp"
#include "tools/state.hpp"

namespace vantu::tools::testing {

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Polls until the process is gone (collected by whoever owns it).
inline bool process_gone(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(pid, 0) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Points the session directory at a fresh temporary folder for one test.
class SessionDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = get_session_cwd();
        set_session_cwd(dir_.path());
    }
    void TearDown() override { set_session_cwd(saved_); }
    fakes::TempDir dir_;
    std::filesystem::path saved_;
};

}  // namespace vantu::tools::testing
