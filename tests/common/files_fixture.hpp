#pragma once
// A fresh folder for the tests of file writing, and files dated in the past.
#include <chrono>
#include <filesystem>

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/files.hpp"

namespace vantu::common::testing {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vantu-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    static unsigned mode_of(const std::filesystem::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    std::filesystem::path dir_;
};

// Writes a file dated `age` ago.
inline std::filesystem::path leftover(const std::filesystem::path& file, std::chrono::minutes age) {
    append_file(file, "{\"half");
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - age);
    return file;
}

}  // namespace vantu::common::testing
