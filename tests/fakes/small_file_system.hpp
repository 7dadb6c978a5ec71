#pragma once
// A full disk the test controls: a file system of a few megabytes (a tmpfs mounted
// on a fresh folder for the object's life) that fill() fills to its last block.
// Mounting needs root, as the CI runs; elsewhere refusal() tells why there is none.
#include <cstddef>
#include <filesystem>
#include <string>

#include "fakes/temp_folders.hpp"

namespace vantu::fakes {

class SmallFileSystem {
public:
    explicit SmallFileSystem(std::size_t megabytes = 8);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Empty when mounted; else why it could not be (for GTEST_SKIP).
    const std::string& refusal() const { return refusal_; }
    const std::filesystem::path& path() const { return dir_.path(); }
    // Takes every free block with the file "filler", so the next block any write
    // asks for fails with ENOSPC.
    void fill() const;

private:
    TempDir dir_;
    std::string refusal_;
};

}  // namespace vantu::fakes
