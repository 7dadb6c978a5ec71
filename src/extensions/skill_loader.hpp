#pragma once
// Skills: folders holding a SKILL.md whose instructions the model loads on demand.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"

namespace vantu::extensions {

struct SkillRecord {
    std::string name;
    std::string description;
    std::string path;  // the skill's SKILL.md
};

using FrontMatter = std::map<std::string, std::string>;

class SkillLoader {
public:
    // Scans the program's own skills folder, ~/.vantu/skills, ./.vantu/skills and
    // then `extra_scan_paths`, in that order; a later definition of a name wins.
    // Throws std::filesystem::filesystem_error when a place exists but cannot be listed.
    explicit SkillLoader(std::vector<std::string> extra_scan_paths = {});

    // "- /name — description" lines in name order; empty when there are no skills.
    std::string get_descriptions() const;
    // The `skill` tool's result: {success, content, skill} or {success: false, error}.
    common::Json get_skill_content(const std::string& name) const;
    // The record for a name no skill has, `shown` as the name.
    common::Json unknown_skill(const std::string& shown) const;
    // [{name, description}] in name order.
    common::Json list_skills() const;

    // The front matter of a SKILL.md, or nothing when it is unreadable or has none.
    static std::optional<FrontMatter> parse_frontmatter(const std::filesystem::path& path);

    // Byte order of the names, which is code-point order for UTF-8.
    std::map<std::string, SkillRecord> skills;

private:
    void scan();
    std::vector<std::string> extra_scan_paths_;
};

// The folder the program's own skills live in: the folder of the running executable.
std::filesystem::path program_dir();
// Lets tests stand in another installation folder; nullopt restores the real one.
void set_program_dir_for_testing(std::optional<std::filesystem::path> dir);

// The process-wide loader, scanned on the first call. A failed scan throws and is
// tried again at the next call.
std::shared_ptr<SkillLoader> get_loader();
// Drops the process-wide loader; the next get_loader() scans anew.
void reset_loader();

}  // namespace vantu::extensions
