// The layers of src/, read from the #include lines and the libraries' link lines:
// a file includes headers of its own folder and of lower layers only, and each
// folder's library links exactly the libraries of the folders its files include
// (PUBLIC where a header includes one, PRIVATE where only sources do). Inside a
// folder, no header includes another component that includes it back.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The folder of the programs (src/programs/<program>/), the top layer: they may
// include anything and are executables, not a library.
const std::string kPrograms = "programs";

// Lowest first. Folders of one layer do not include each other.
const std::vector<std::vector<std::string>> kLayers = {
    {"common"},        {"engine"},
    {"telemetry"},     {"llm", "ui", "extensions"},
    {"tools"},         {"search", "memory", "account", "browser", "desktop"},
    {"swarm"},         {"sessions"},
    {"agent", "chat"}, {"cli"},
    {kPrograms},
};

std::optional<int> layer_of(const std::string& folder) {
    for (std::size_t i = 0; i < kLayers.size(); ++i) {
        if (std::find(kLayers[i].begin(), kLayers[i].end(), folder) != kLayers[i].end()) {
            return static_cast<int>(i) + 1;
        }
    }
    return std::nullopt;
}

std::string named(const std::string& folder) { return folder + " (layer " + std::to_string(*layer_of(folder)) + ")"; }

// One include of another folder's header.
struct Include {
    std::string file;    // as "src/tools/bash.cpp"
    std::string folder;  // the including file's folder
    std::string header;  // as written: "ui/theme.hpp"
    std::string target;  // the included header's folder
    bool from_header;    // the including file is a header
    bool in_library;     // the file lies directly in its folder, so it is part of vantu_<folder>
};

std::vector<std::string> folders_of(const fs::path& src) {
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(src)) {
        if (entry.is_directory()) folders.push_back(entry.path().filename().string());
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

bool is_source(const fs::path& path) {
    static const std::set<std::string> extensions = {".cpp", ".hpp", ".h", ".c", ".cc", ".inc"};
    return extensions.count(path.extension().string()) != 0;
}

// The header an #include line names, as written between its quotes or angle brackets.
std::optional<std::string> included_header(const std::string& line) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#') return std::nullopt;
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line.compare(at, 7, "include") != 0) return std::nullopt;
    at = line.find_first_not_of(" \t", at + 7);
    if (at == std::string::npos || (line[at] != '"' && line[at] != '<')) return std::nullopt;
    const std::size_t end = line.find(line[at] == '"' ? '"' : '>', at + 1);
    if (end == std::string::npos) return std::nullopt;
    return line.substr(at + 1, end - at - 1);
}

// Every include in src/<folder>/ (subfolders too) of a header of a folder of src/, its own among them.
std::vector<Include> scan_all_includes(const fs::path& src) {
    const std::vector<std::string> folders = folders_of(src);
    std::vector<Include> found;
    for (const std::string& folder : folders) {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(src / folder)) {
            if (entry.is_regular_file() && is_source(entry.path())) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& path : files) {
            std::istringstream text(common::read_file(path, common::kStoreFileBytes).value_or(""));
            std::string line;
            while (std::getline(text, line)) {
                const auto included = included_header(line);
                if (!included) continue;
                const std::string& header = *included;
                const auto slash = header.find('/');
                if (slash == std::string::npos) continue;
                const std::string target = header.substr(0, slash);
                if (!std::binary_search(folders.begin(), folders.end(), target)) continue;
                const std::string ext = path.extension().string();
                found.push_back({"src/" + fs::relative(path, src).generic_string(), folder, header, target,
                                 ext == ".hpp" || ext == ".h", path.parent_path() == src / folder});
            }
        }
    }
    return found;
}

// Every include in src/<folder>/ (subfolders too) of a header of another folder of src/.
std::vector<Include> scan_includes(const fs::path& src) {
    std::vector<Include> found = scan_all_includes(src);
    std::erase_if(found, [](const Include& include) { return include.target == include.folder; });
    return found;
}

std::vector<std::string> unplaced_folders(const fs::path& src) {
    std::vector<std::string> problems;
    for (const std::string& folder : folders_of(src)) {
        if (!layer_of(folder)) {
            problems.push_back("src/" + folder + " has no layer: give it its place in kLayers of " __FILE__);
        }
    }
    return problems;
}

std::vector<std::string> layer_violations(const std::vector<Include>& includes) {
    std::vector<std::string> problems;
    for (const Include& include : includes) {
        const auto from = layer_of(include.folder);
        const auto to = layer_of(include.target);
        if (!from || !to || *to < *from) continue;
        const std::string where = include.file + " includes \"" + include.header + "\": ";
        if (*to == *from) {
            problems.push_back(where + include.folder + " and " + include.target + " share layer " +
                               std::to_string(*from) + " and may not include each other");
        } else {
            problems.push_back(where + named(include.folder) + " may not include " + named(include.target) +
                               ", a higher layer");
        }
    }
    return problems;
}

// The component a file or header belongs to: its path under src/ without the extension.
std::string component_of(std::string path) {
    if (path.rfind("src/", 0) == 0) path.erase(0, 4);
    return path.substr(0, path.rfind('.'));
}

// A header that includes the header of another component of its folder builds on
// that component; when that component includes the header back, the include runs
// back up: what both need belongs in a header of its own that both include.
std::vector<std::string> back_up_includes(const std::vector<Include>& includes) {
    // The first include by which one component of a folder uses another.
    std::map<std::pair<std::string, std::string>, const Include*> uses;
    for (const Include& include : includes) {
        if (include.target != include.folder) continue;
        uses.emplace(std::pair(component_of(include.file), component_of(include.header)), &include);
    }
    std::vector<std::string> problems;
    for (const Include& include : includes) {
        if (include.target != include.folder || !include.from_header) continue;
        const std::string from = component_of(include.file);
        const std::string to = component_of(include.header);
        const auto back = uses.find(std::pair(to, from));
        if (from == to || back == uses.end()) continue;
        problems.push_back(include.file + " includes \"" + include.header + "\", but " + back->second->file +
                           " includes \"" + back->second->header +
                           "\" back: move what both need into a header of its own");
    }
    return problems;
}

// The vantu_* libraries one library links, as CMake has them.
struct LinkLine {
    std::set<std::string> public_links;
    std::set<std::string> private_links;
};

// Lines of "<folder> PUBLIC|PRIVATE <library>..." (tests/CMakeLists.txt writes them).
std::map<std::string, LinkLine> parse_link_lines(const std::string& text) {
    std::map<std::string, LinkLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string folder, scope, library;
        if (!(words >> folder >> scope)) continue;
        LinkLine& link = lines[folder];
        while (words >> library) {
            if (library.rfind("vantu_", 0) != 0) continue;  // outside libraries are not layers
            (scope == "PUBLIC" ? link.public_links : link.private_links).insert(library.substr(6));
        }
    }
    return lines;
}

std::vector<std::string> link_line_mismatches(const fs::path& src, const std::vector<Include>& includes,
                                              const std::map<std::string, LinkLine>& links) {
    std::vector<std::string> problems;
    for (const std::string& folder : folders_of(src)) {
        if (folder == kPrograms) continue;
        const auto line = links.find(folder);
        if (line == links.end()) {
            problems.push_back("src/" + folder + " builds no library vantu_" + folder +
                               ": add the folder to VANTU_SUBSYSTEMS in CMakeLists.txt");
            continue;
        }
        const std::string library = "vantu_" + folder;
        const std::string cmake_file = "src/" + folder + "/CMakeLists.txt";
        // The first include that asks for each folder: from a header if any does.
        std::map<std::string, const Include*> needed;
        for (const Include& include : includes) {
            if (include.folder != folder || !include.in_library) continue;
            const Include*& first = needed[include.target];
            if (!first || (include.from_header && !first->from_header)) first = &include;
        }
        for (const auto& [target, include] : needed) {
            const std::string why = include->file + " includes \"" + include->header + "\"";
            const bool is_public = line->second.public_links.count(target) != 0;
            const bool is_private = line->second.private_links.count(target) != 0;
            const std::string scope = include->from_header ? "PUBLIC" : "PRIVATE";
            if (!is_public && !is_private) {
                problems.push_back(cmake_file + ": " + library + " does not link vantu_" + target + ", but " + why +
                                   " (link it " + scope + ")");
            } else if (include->from_header && !is_public) {
                problems.push_back(cmake_file + ": " + library + " links vantu_" + target +
                                   " PRIVATE, but its header " + include->file + " includes \"" + include->header +
                                   "\" (link it PUBLIC)");
            } else if (!include->from_header && is_public) {
                problems.push_back(cmake_file + ": " + library + " links vantu_" + target +
                                   " PUBLIC, but only its sources include " + target + "/ headers (" + why +
                                   "): link it PRIVATE");
            }
        }
        std::set<std::string> linked = line->second.public_links;
        linked.insert(line->second.private_links.begin(), line->second.private_links.end());
        for (const std::string& target : linked) {
            const auto from = layer_of(folder);
            const auto to = layer_of(target);
            if (from && to && *to >= *from && target != folder) {
                problems.push_back(cmake_file + ": " + library + " links vantu_" + target + ": " + named(folder) +
                                   " may link lower layers only, not " + named(target));
            } else if (!needed.count(target)) {
                problems.push_back(cmake_file + ": " + library + " links vantu_" + target + ", but no file of src/" +
                                   folder + " includes a " + target + "/ header");
            }
        }
    }
    return problems;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text;
}

const fs::path kSource = fs::path(VANTU_SOURCE_DIR) / "src";

TEST(Layering, EveryFolderOfSrcHasALayer) {
    const auto problems = unplaced_folders(kSource);
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

TEST(Layering, NoFileIncludesAHeaderOfAHigherLayer) {
    const auto includes = scan_includes(kSource);
    // A scan that found nothing would pass whatever the tree holds.
    ASSERT_GT(includes.size(), 100u);
    const auto problems = layer_violations(includes);
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

TEST(Layering, NoHeaderIncludesAComponentThatIncludesItBack) {
    const auto problems = back_up_includes(scan_all_includes(kSource));
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

TEST(Layering, LinkLinesNameExactlyTheLibrariesTheFilesInclude) {
    const auto text = common::read_file(VANTU_LINK_LINES, common::kStoreFileBytes);
    ASSERT_TRUE(text) << VANTU_LINK_LINES;
    const auto links = parse_link_lines(*text);
    ASSERT_TRUE(links.count("cli") && links.count("common")) << *text;
    const auto problems = link_line_mismatches(kSource, scan_includes(kSource), links);
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

// The checks on a small tree of their own, so a check that overlooks a fault fails here.
class LayeringChecks : public ::testing::Test {
protected:
    LayeringChecks() {
        for (const auto& layer : kLayers) {
            for (const std::string& folder : layer) fs::create_directories(src_ / folder);
        }
    }
    void write(const std::string& name, const std::string& text) {
        fs::create_directories((src_ / name).parent_path());
        common::write_file_atomic(src_ / name, text);
    }
    fakes::TempDir dir_;
    fs::path src_ = dir_.path() / "src";
};

TEST_F(LayeringChecks, IncludesUpwardOrSidewaysAreNamedWithBothLayers) {
    struct Case {
        std::string file;
        std::string text;
        std::string problem;  // empty: allowed
    };
    const std::vector<Case> cases = {
        {"engine/config.cpp", "#include \"common/files.hpp\"\n", ""},
        {"engine/config.hpp", "#include <memory>\n#include <nlohmann/json_fwd.hpp>\n", ""},
        {"tools/bash.cpp", "#include \"bash.hpp\"\n#include \"tools/state.hpp\"\n", ""},
        {"programs/vantu/main.cpp", "#include \"cli/main.hpp\"\n", ""},
        {"engine/notes.cpp", "// #include \"cli/main.hpp\" stays a comment\n", ""},
        {"ui/theme.cpp", "#include \"common/utf8.hpp\"\n  #  include <tools/state.hpp>\n",
         "src/ui/theme.cpp includes \"tools/state.hpp\": ui (layer 4) may not include tools (layer 5), a higher layer"},
        {"llm/client.hpp", "#include \"ui/theme.hpp\"\n",
         "src/llm/client.hpp includes \"ui/theme.hpp\": llm and ui share layer 4 and may not include each other"},
        {"tools/demo/run.cpp", "#include \"cli/main.hpp\"\n",
         "src/tools/demo/run.cpp includes \"cli/main.hpp\": tools (layer 5) may not include cli (layer 10), a higher "
         "layer"},
    };
    for (const Case& c : cases) {
        write(c.file, c.text);
        const auto problems = layer_violations(scan_includes(src_));
        if (c.problem.empty()) {
            EXPECT_THAT(problems, IsEmpty()) << c.file;
        } else {
            EXPECT_THAT(problems, ElementsAreArray({c.problem})) << c.file;
        }
        fs::remove(src_ / c.file);
    }
}

TEST_F(LayeringChecks, AHeaderIncludedBackByTheComponentItIncludesIsNamed) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;  // name, text
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        // The services header leans on the loop whose source uses the services.
        {{{"agent/loop.cpp", "#include \"agent/loop.hpp\"\n#include \"agent/services.hpp\"\n"},
          {"agent/services.hpp", "#include \"agent/loop.hpp\"\n"}},
         {"src/agent/services.hpp includes \"agent/loop.hpp\", but src/agent/loop.cpp includes "
          "\"agent/services.hpp\" back: move what both need into a header of its own"}},
        // Both lean on a header of their own.
        {{{"agent/loop.hpp", "#include \"agent/records.hpp\"\n"},
          {"agent/loop.cpp", "#include \"agent/loop.hpp\"\n#include \"agent/services.hpp\"\n"},
          {"agent/services.hpp", "#include \"agent/records.hpp\"\n"}},
         {}},
        // Two sources may call each other: no header runs back up.
        {{{"tools/tools.cpp", "#include \"tools/tools.hpp\"\n#include \"tools/arguments.hpp\"\n"},
          {"tools/arguments.cpp", "#include \"tools/arguments.hpp\"\n#include \"tools/tools.hpp\"\n"}},
         {}},
        // Other folders are the layers' business.
        {{{"tools/tools.hpp", "#include \"engine/config.hpp\"\n"},
          {"engine/config.cpp", "#include \"tools/tools.hpp\"\n"}},
         {}},
    };
    for (const Case& c : cases) {
        for (const auto& [name, text] : c.files) write(name, text);
        EXPECT_THAT(back_up_includes(scan_all_includes(src_)), ElementsAreArray(c.problems)) << c.files[0].first;
        for (const auto& file : c.files) fs::remove(src_ / file.first);
    }
}

TEST_F(LayeringChecks, AFolderWithoutALayerIsNamed) {
    fs::create_directories(src_ / "plugins");
    EXPECT_THAT(unplaced_folders(src_),
                ElementsAreArray({"src/plugins has no layer: give it its place in kLayers of " __FILE__}));
}

TEST_F(LayeringChecks, LinkLinesMustMatchTheIncludes) {
    // memory's header uses engine, its source tools; its demo is no part of the library.
    write("memory/store.hpp", "#include \"engine/config.hpp\"\n");
    write("memory/store.cpp", "#include \"memory/store.hpp\"\n#include \"tools/registry.hpp\"\n");
    write("memory/demo/show.cpp", "#include \"ui/theme.hpp\"\n");
    const std::string others =
        "common PUBLIC\ncommon PRIVATE\nengine PUBLIC\nengine PRIVATE\ntelemetry PUBLIC\ntelemetry PRIVATE\n"
        "llm PUBLIC\nllm PRIVATE\nui PUBLIC\nui PRIVATE\nextensions PUBLIC\nextensions PRIVATE\n"
        "tools PUBLIC\ntools PRIVATE\nsearch PUBLIC\nsearch PRIVATE\naccount PUBLIC\naccount PRIVATE\n"
        "browser PUBLIC\nbrowser PRIVATE\ndesktop PUBLIC\ndesktop PRIVATE\nswarm PUBLIC\nswarm PRIVATE\n"
        "sessions PUBLIC\nsessions PRIVATE\nagent PUBLIC\nagent PRIVATE\nchat PUBLIC\nchat PRIVATE\n"
        "cli PUBLIC\ncli PRIVATE\n";
    const std::string file = "src/memory/CMakeLists.txt: vantu_memory ";
    struct Case {
        std::string memory;  // memory's two lines
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        {"memory PUBLIC vantu_engine nlohmann_json::nlohmann_json\nmemory PRIVATE vantu_tools Threads::Threads\n", {}},
        {"memory PUBLIC vantu_engine vantu_tools\nmemory PRIVATE\n",
         {file + "links vantu_tools PUBLIC, but only its sources include tools/ headers "
                 "(src/memory/store.cpp includes \"tools/registry.hpp\"): link it PRIVATE"}},
        {"memory PUBLIC\nmemory PRIVATE vantu_engine vantu_tools\n",
         {file + "links vantu_engine PRIVATE, but its header src/memory/store.hpp includes \"engine/config.hpp\" "
                 "(link it PUBLIC)"}},
        {"memory PUBLIC\nmemory PRIVATE vantu_tools\n",
         {file + "does not link vantu_engine, but src/memory/store.hpp includes \"engine/config.hpp\" "
                 "(link it PUBLIC)"}},
        {"memory PUBLIC vantu_engine\nmemory PRIVATE vantu_tools vantu_ui\n",
         {file + "links vantu_ui, but no file of src/memory includes a ui/ header"}},
        {"memory PUBLIC vantu_engine\nmemory PRIVATE vantu_tools vantu_cli vantu_account\n",
         {file + "links vantu_account: memory (layer 6) may link lower layers only, not account (layer 6)",
          file + "links vantu_cli: memory (layer 6) may link lower layers only, not cli (layer 10)"}},
    };
    for (const Case& c : cases) {
        const auto problems = link_line_mismatches(src_, scan_includes(src_), parse_link_lines(others + c.memory));
        EXPECT_THAT(problems, ElementsAreArray(c.problems)) << c.memory;
    }
    fs::remove_all(src_ / "cli");
    fs::create_directories(src_ / "newcomer");
    EXPECT_THAT(link_line_mismatches(src_, scan_includes(src_), parse_link_lines(others)),
                ::testing::Contains("src/newcomer builds no library vantu_newcomer: add the folder to "
                                    "VANTU_SUBSYSTEMS in CMakeLists.txt"));
}

}  // namespace
}  // namespace vantu
