/*
 * Serves stored strings and a system prompt, looking in a generated table first and in development
 * files when the table lacks them. A lookup takes the mutex, tries its cache, then deciphers the
 * table entry or reads the file, and caches what it found. The helpers that find the development
 * folder and parse its strings run inside that lock and must not take it again. The free functions
 * at the end forward to one shared instance.
 */
#include "engine/protected.hpp"

#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "engine/logger.hpp"
#include "engine/protected_cipher.hpp"

namespace vantu::engine {

namespace fs = std::filesystem;

namespace {

std::string read_text_file(const fs::path& path) {
    auto content = common::read_file(path, common::kSettingsFileBytes);
    if (!content) throw std::runtime_error("cannot read '" + path.string() + "'");
    if (!common::is_valid_utf8(*content)) {
        throw std::invalid_argument("'" + path.string() + "' is not valid UTF-8");
    }
    return *content;
}

fs::path dev_file(const fs::path& root, const char* name) {
    // An empty root gives an empty path, which file_exists reports as absent; joining it would
    // give a relative path under scripts and search the current folder.
    return root.empty() ? fs::path() : root / "scripts" / name;
}

bool file_exists(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

}  // namespace

ProtectedStrings::ProtectedStrings(Sources sources) : sources_(std::move(sources)) {}
ProtectedStrings::ProtectedStrings(Sources sources, std::function<fs::path()> find_dev_root)
    : sources_(std::move(sources)), find_dev_root_(std::move(find_dev_root)) {}
ProtectedStrings::~ProtectedStrings() = default;

const fs::path& ProtectedStrings::dev_root() {
    // The finder runs at the first lookup that needs a development file and is cleared afterwards.
    // If it throws, it stays set and the next such lookup calls it again.
    if (find_dev_root_) {
        sources_.dev_root = find_dev_root_();
        find_dev_root_ = nullptr;
    }
    return sources_.dev_root;
}

std::string ProtectedStrings::decode_string(const std::string& encoded) const {
    return cipher::decode_string(encoded, sources_.version);
}

const Json& ProtectedStrings::load_dev_strings() {
    if (dev_strings_cache_) return *dev_strings_cache_;
    const fs::path path = dev_file(dev_root(), "dev_strings.json");
    if (!file_exists(path)) {
        // Looked at once per process: a file created later is not seen.
        dev_strings_cache_ = std::make_unique<Json>(Json::object());
        return *dev_strings_cache_;
    }
    Json parsed = common::parse_json(read_text_file(path));
    if (!parsed.is_object()) throw std::invalid_argument("'" + path.string() + "' does not hold a JSON object");
    // Set only after parsing and the object check succeed, so a damaged file throws again on the
    // next lookup that reaches it, while a good one is read once.
    dev_strings_cache_ = std::make_unique<Json>(std::move(parsed));
    return *dev_strings_cache_;
}

std::string ProtectedStrings::get_url(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (auto it = url_cache_.find(name); it != url_cache_.end()) return it->second;

    std::string value;
    const EncodedTable* table = sources_.table;
    if (table && table->ENCODED_STRINGS && table->ENCODED_STRINGS->count(name)) {
        // A key the table holds is never looked for elsewhere, even when it fails to decode.
        value = decode_string(table->ENCODED_STRINGS->at(name));
    } else {
        const auto& dev = load_dev_strings();
        auto it = dev.find(name);
        if (it == dev.end()) throw std::out_of_range("Unknown protected string: '" + name + "'");
        if (!it->is_string()) throw std::invalid_argument("stored string '" + name + "' is not text");
        value = it->get<std::string>();
    }
    url_cache_.emplace(name, value);
    return value;
}

std::string ProtectedStrings::get_system_prompt() {
    std::lock_guard lock(mutex_);
    if (prompt_cache_) return *prompt_cache_;
    const EncodedTable* table = sources_.table;
    if (table && table->ENCODED_PROMPT) {
        prompt_cache_ = decode_string(*table->ENCODED_PROMPT);
        return *prompt_cache_;
    }
    const fs::path path = dev_file(dev_root(), "system_prompt.txt");
    if (file_exists(path)) {
        prompt_cache_ = read_text_file(path);
        return *prompt_cache_;
    }
    // prompt_cache_ stays unset here, so the next call looks for the file again and repeats the
    // warning, unlike the strings file, whose absence is remembered.
    get_logger("_protected").warning("System prompt not found — running without encoded data or source file");
    return "";
}

fs::path development_root() {
    std::error_code ec;
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return {};
    // The first parent_path drops the file name, the second the folder holding it:
    // /work/app/build/vantu gives /work/app.
    return exe.parent_path().parent_path();
}

// Initialising a function static is thread-safe, so simultaneous first callers share one instance.
// development_root is passed uncalled and runs only when needed.
ProtectedStrings& protected_strings() {
    // Never destroyed: lookups may come from background threads at exit.
    static ProtectedStrings* strings =
        new ProtectedStrings(ProtectedStrings::Sources{detail::generated_table(), {}, kVersion}, development_root);
    return *strings;
}

std::string get_url(const std::string& name) { return protected_strings().get_url(name); }
std::string get_system_prompt() { return protected_strings().get_system_prompt(); }
std::string decode_string(const std::string& encoded) { return protected_strings().decode_string(encoded); }

#ifndef VANTU_HAVE_PROTECTED_TABLE
// A build that defines the macro must supply this function itself; the null returned here sends
// lookups to the development files.
const EncodedTable* detail::generated_table() { return nullptr; }
#endif

}  // namespace vantu::engine
