#pragma once
// The failure records of the search tools.
#include <string>

#include "common/json_text.hpp"

namespace vantu::search {

inline constexpr const char* kDirectoryHint = "Check that the directory path is correct";

// {success: false, error}
common::Json failure_record(const std::string& error);
// {success: false, error, hint}
common::Json failure_record(const std::string& error, const std::string& hint);

}  // namespace vantu::search
