#include "memory/memory.hpp"

#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/utf8.hpp"

namespace vantu::memory {

namespace fs = std::filesystem;

namespace {

std::mutex g_binding_mutex;
std::shared_ptr<FileMemoryStore>* g_store = new std::shared_ptr<FileMemoryStore>();
std::optional<std::string>* g_project = new std::optional<std::string>();

std::string first_lines(const std::string& text, std::size_t count) {
    std::vector<std::string> lines = common::split(text, "\n");
    if (lines.size() > count) lines.resize(count);
    return common::join(lines, "\n");
}

bool has_content(const std::optional<std::string>& text) { return text && !common::strip(*text).empty(); }

}  // namespace

FileMemoryStore::FileMemoryStore() : global_dir(common::vantu_home() / "memory") {
    common::ensure_dir(global_dir, 0700);
}

fs::path FileMemoryStore::project_dir(const std::string& project_path) const {
    const std::string project_hash = common::md5_hex(project_path).substr(0, 12);
    return common::vantu_home() / "projects" / project_hash / "memory";
}

std::optional<std::string> FileMemoryStore::read_topic(const std::string& topic,
                                                       const std::optional<std::string>& project_path) const {
    const fs::path dir = project_path ? project_dir(*project_path) : global_dir;
    std::lock_guard<std::mutex> guard(mutex_);
    return common::read_file(dir / (topic + ".md"));
}

void FileMemoryStore::sync_from_backend(const std::optional<std::string>&) {
    std::lock_guard<std::mutex> guard(mutex_);
}

void init_memory_tools(std::shared_ptr<FileMemoryStore> store, const std::optional<std::string>& project_path) {
    std::lock_guard<std::mutex> guard(g_binding_mutex);
    *g_store = std::move(store);
    *g_project = project_path;
}

std::shared_ptr<FileMemoryStore> bound_memory_store() {
    std::lock_guard<std::mutex> guard(g_binding_mutex);
    return *g_store;
}

std::optional<std::string> bound_memory_project() {
    std::lock_guard<std::mutex> guard(g_binding_mutex);
    return *g_project;
}

std::string load_memories_for_prompt(const FileMemoryStore& store, const std::optional<std::string>& project_path) {
    const std::optional<std::string> global = store.read_topic("MEMORY");
    const std::optional<std::string> project =
        project_path ? store.read_topic("MEMORY", project_path) : std::optional<std::string>();
    std::vector<std::string> sections;
    if (has_content(global)) sections.push_back("## Global (all projects)\n" + first_lines(*global, 100));
    if (has_content(project)) {
        sections.push_back("## This Project: " + fs::path(*project_path).filename().string() + "\n" +
                           first_lines(*project, 200));
    }
    if (sections.empty()) return "";
    return "\n\n<memory>\n# Your Memory\n\n" + common::join(sections, "\n\n") +
           "\n\nMemory tools: memory_read, memory_write, memory_search, memory_list\nSave important discoveries. "
           "Update existing memories, don't duplicate.\n</memory>\n";
}

}  // namespace vantu::memory
