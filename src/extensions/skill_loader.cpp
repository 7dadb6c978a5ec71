/*
 * Collects skills from a fixed series of folders into a name-ordered map and answers from it with
 * descriptions, listings and instruction texts. The constructor scans once and keeps the name,
 * description and path of a skill; the instructions are read from disk again at each request, so
 * edits to them show at once while new folders and changed names wait for a new loader. Failed
 * lookups come back as a JSON record with success false. The shared loader and the test override
 * of the program folder sit in process-wide slots, so an override set after the first get_loader()
 * needs a reset_loader() to take effect.
 */
#include "extensions/skill_loader.hpp"

#include <unistd.h>
#include <algorithm>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/process_wide.hpp"
#include "common/text_file.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::extensions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFence = "---";

// The tag type declared in the template arguments gives this slot a type of its own, apart from
// other slots that hold the same kind of value.
common::Guarded<std::optional<fs::path>>& program_dir_override() {
    return common::process_wide<std::optional<fs::path>, struct ProgramDirOverride>();
}

// Existence tests that treat any fault as "no", as missing places are passed over.
bool is_existing_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The text of a SKILL.md: strict UTF-8 with universal newlines.
std::optional<std::string> read_skill_text(const fs::path& path, std::string* error) {
    auto bytes = common::read_file_or_error(path, common::kSettingsFileBytes, error);
    if (!bytes) return std::nullopt;
    // Checked before newline conversion, so text that is not UTF-8 gets no further than this; the
    // message is written just when the caller passed a place for it, and parse_frontmatter passes
    // none.
    if (!common::is_valid_utf8(*bytes)) {
        if (error) *error = "'" + path.string() + "' is not valid UTF-8 text";
        return std::nullopt;
    }
    return common::universal_newlines(*bytes);
}

// A value wrapped in one pair of matching double or single quotes loses them.
std::string unquote(std::string value) {
    // The length test leaves a lone quote character alone, as it would otherwise count as both
    // ends. "a b" in double quotes becomes a b, while a value opening with one kind of quote and
    // closing with the other stays as it is.
    if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

std::vector<std::string> sorted_entry_names(const fs::path& folder) {
    std::vector<std::string> names;
    // This form of the iterator throws when the folder cannot be listed, which is how a scan
    // fails.
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting makes it predictable which of two folders in one
    // place wins when both give the same skill name.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> skill_names(const std::map<std::string, SkillRecord>& skills) {
    std::vector<std::string> names;
    for (const auto& [name, record] : skills) names.push_back(name);
    return names;
}

}  // namespace

fs::path program_dir() {
    if (const std::optional<fs::path> dir = program_dir_override().get()) return *dir;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // An empty path tells scan() to pass over the program's own skills.
    if (ec) return {};
    return exe.parent_path();
}

void set_program_dir_for_testing(std::optional<fs::path> dir) { program_dir_override().set(std::move(dir)); }

SkillLoader::SkillLoader(std::vector<std::string> extra_scan_paths) : extra_scan_paths_(std::move(extra_scan_paths)) {
    scan();
}

void SkillLoader::scan() {
    // Gathered in rising order of precedence, because the loop below lets a later place replace
    // what an earlier one defined.
    std::vector<fs::path> places;
    fs::path install = program_dir();
    if (!install.empty()) {
        // One of the two folders is used, not both: vantu_skills counts just when there is no
        // skills folder beside the program.
        if (is_existing_dir(install / "skills")) {
            places.push_back(install / "skills");
        } else if (is_existing_dir(install / "vantu_skills")) {
            places.push_back(install / "vantu_skills");
        }
    }
    if (is_existing_dir(common::vantu_home() / "skills")) places.push_back(common::vantu_home() / "skills");
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec && is_existing_dir(cwd / ".vantu" / "skills")) places.push_back(cwd / ".vantu" / "skills");
    for (const auto& extra : extra_scan_paths_) {
        if (is_existing_dir(extra)) places.emplace_back(extra);
    }

    for (const auto& place : places) {
        for (const auto& entry_name : sorted_entry_names(place)) {
            fs::path skill_file = place / entry_name / "SKILL.md";
            // Stray files and folders without a SKILL.md are passed over. Both tests follow
            // symbolic links, so a linked skill folder counts.
            if (!is_existing_dir(place / entry_name) || !is_regular(skill_file)) continue;
            auto front = parse_frontmatter(skill_file);
            if (!front) continue;
            SkillRecord record;
            auto name = front->find("name");
            // The front matter's name wins over the folder's, so the map key can differ from the
            // folder name.
            record.name = name != front->end() ? name->second : entry_name;
            auto description = front->find("description");
            record.description = description != front->end() ? description->second : "";
            record.path = skill_file.string();
            // The cast alone moves nothing: the key is looked up from record.name first, and the
            // assignment then takes the record's contents.
            skills[record.name] = std::move(record);
        }
    }
}

std::optional<FrontMatter> SkillLoader::parse_frontmatter(const fs::path& path) {
    auto text = read_skill_text(path, nullptr);
    if (!text) return std::nullopt;
    std::string body = common::lstrip(*text);
    if (!common::starts_with(body, kFence)) return std::nullopt;
    // Starts past the opening fence so that it cannot match itself. In "---\nname: x\n---\nText"
    // the closing fence is at 12, and the block is the 9 characters from 3, which strip to "name:
    // x".
    std::size_t close = body.find(kFence, kFence.size());
    if (close == std::string::npos) return std::nullopt;

    FrontMatter front;
    std::string block = common::strip(std::string_view(body).substr(kFence.size(), close - kFence.size()));
    for (const auto& raw_line : common::split_lines_all(block)) {
        std::string line = common::strip(raw_line);
        if (line.empty() || line.front() == '#') continue;
        // The first colon splits the line, so a value may hold more of them: "description: Use:
        // now" gives "Use: now". Lines without a colon are ignored.
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = common::strip(std::string_view(line).substr(0, colon));
        // A key given twice keeps its last value.
        front[key] = unquote(common::strip(std::string_view(line).substr(colon + 1)));
    }
    // A block with no usable line counts as no front matter, and scan() then leaves the folder
    // out.
    if (front.empty()) return std::nullopt;
    return front;
}

std::string SkillLoader::get_descriptions() const {
    std::vector<std::string> lines;
    for (const auto& [name, record] : skills) lines.push_back("- /" + name + " \u2014 " + record.description);
    return common::join(lines, "\n");
}

namespace {

common::Json skill_failure(const std::string& error) {
    common::Json result = common::Json::object();
    result["success"] = false;
    result["error"] = error;
    return result;
}

}  // namespace

common::Json SkillLoader::unknown_skill(const std::string& shown) const {
    std::string available = common::join(skill_names(skills), ", ");
    if (available.empty()) return skill_failure("Unknown skill: '" + shown + "'. No skills available.");
    return skill_failure("Unknown skill: '" + shown + "'. Available: " + available);
}

common::Json SkillLoader::get_skill_content(const std::string& name) const {
    auto failure = skill_failure;
    auto found = skills.find(name);
    if (found == skills.end()) return unknown_skill(name);
    std::string error;
    auto text = read_skill_text(found->second.path, &error);
    if (!text) return failure("Failed to read skill file: " + error);

    std::string body = common::lstrip(*text);
    if (common::starts_with(body, kFence)) {
        std::size_t close = body.find(kFence, kFence.size());
        if (close != std::string::npos) {
            // Skips the newlines after the closing fence but not spaces, so the first line keeps
            // its indentation. With the closing fence at 12, start goes from 15 to 16. A text
            // whose fence is not closed is returned whole.
            std::size_t start = close + kFence.size();
            while (start < body.size() && body[start] == '\n') ++start;
            body = body.substr(start);
        }
    }
    common::Json result = common::Json::object();
    result["success"] = true;
    result["content"] = body;
    result["skill"] = name;
    return result;
}

common::Json SkillLoader::list_skills() const {
    common::Json list = common::Json::array();
    for (const auto& [name, record] : skills) {
        list.push_back(common::Json{{"name", record.name}, {"description", record.description}});
    }
    return list;
}

namespace {

common::Guarded<std::shared_ptr<SkillLoader>>& current_loader() {
    return common::process_wide<std::shared_ptr<SkillLoader>, struct CurrentLoader>();
}

}  // namespace

std::shared_ptr<SkillLoader> get_loader() {
    return current_loader().get_or_make([] { return std::make_shared<SkillLoader>(); });
}

// Empties the slot alone; whoever still holds the old shared_ptr keeps a usable loader with its
// old skills.
void reset_loader() { current_loader().reset(); }

}  // namespace vantu::extensions
