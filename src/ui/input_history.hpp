#pragma once
// The prompt's history, kept in a file across runs. Each entry is written as a
// comment line with its time and then its lines, each behind a "+", so entries
// with line breaks survive. The file is private to the user: pastes can hold secrets.
#include <filesystem>
#include <string>
#include <vector>

namespace vantu::ui {

class InputHistory {
public:
    // Reads the entries already in the file; a missing file is an empty history.
    // A symbolic link in the file's place is read but never written: the entries
    // of this run stay in memory only (one warning says so).
    explicit InputHistory(std::filesystem::path file);

    const std::vector<std::string>& entries() const { return entries_; }
    // Adds a non-empty entry unless it repeats the latest one, and appends it to
    // the file (created with mode 0600). Write failures keep the entry in memory.
    void add(const std::string& entry);
    const std::filesystem::path& file() const { return file_; }

    static std::vector<std::string> parse(const std::string& file_text);
    static std::string format_entry(const std::string& entry, const std::string& timestamp);

private:
    std::filesystem::path file_;
    std::vector<std::string> entries_;
    bool kept_ = true;  // whether new entries go to the file
};

}  // namespace vantu::ui
