/*
 * Builds the block of stored notes that goes into the system prompt. The global notes are read
 * first, then the project's when a non-empty path is given; each text is cut to its own line limit
 * and gets a heading, and what remains is joined with the memory tool hints. The project path does
 * double duty: whole, it is the store's project id, and its last component is the heading.
 */
#include "memory/memory.hpp"

#include <vector>

#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::memory {

namespace {

std::string first_lines(const std::string& text, std::size_t count) {
    std::vector<std::string> lines = common::split_lines_lf(text);
    if (lines.size() > count) lines.resize(count);
    return common::join(lines, "\n");
}

// The last component of the path as written, trailing separators ignored.
std::string folder_name(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    // "/home/me/app/" has lost its slash by now and gives "app"; a path of slashes alone gives an
    // empty name.
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string load_memories_for_prompt(MemoryStore& store, const std::optional<std::string>& project_path) {
    std::vector<std::string> sections;
    const std::string global = store.read("global", "MEMORY");
    if (!global.empty()) sections.push_back("## Global (all projects)\n" + first_lines(global, 100));
    if (project_path && !project_path->empty()) {
        const std::string project = store.read("project", "MEMORY", *project_path);
        if (!project.empty()) {
            sections.push_back("## This Project: " + folder_name(*project_path) + "\n" + first_lines(project, 200));
        }
    }
    // With no notes the tool hints are left out too, so the prompt gains nothing.
    if (sections.empty()) return "";
    return "\n\n<memory>\n# Your Memory\n\n" + common::join(sections, "\n\n") +
           "\n\nMemory tools: memory_read, memory_write, memory_search, memory_list\nSave important discoveries. "
           "Update existing memories, don't duplicate.\n</memory>\n";
}

}  // namespace vantu::memory
