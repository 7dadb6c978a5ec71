// Keeping aside what stands at a file's name: each thing under a name of its
// own, never over one kept earlier, and a lock taken past whatever stood there.
#include "common/set_aside.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file_reader.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::common {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// A failed read becomes a text that no caller expects, so the comparison fails instead of the test
// stopping on an empty result.
std::string read_text(const fs::path& file) { return read_file(file, kStoreFileBytes).value_or("<missing>"); }

// One kind of thing put at the name, and how to tell it is the one put there.
struct Thing {
    // The mark goes into the thing's content or link target, so two things of one kind can be told
    // apart. A FIFO has nowhere to hold it, so only its kind is checked.
    std::string name;
    void (*make)(const fs::path& at, const std::string& mark);
    bool (*is)(const fs::path& at, const std::string& mark);
};

// The order matters: the lock test takes entry 0 as the folder and entry 1 as the FIFO, and the
// first test finds a thing's kind again from its position.
const std::vector<Thing>& things() {
    static const std::vector<Thing> cases = {
        {"a folder holding a file",
         [](const fs::path& at, const std::string& mark) {
             fs::create_directories(at);
             write_text(at / "precious.txt", mark);
         },
         [](const fs::path& at, const std::string& mark) { return read_text(at / "precious.txt") == mark; }},
        {"a FIFO", [](const fs::path& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         [](const fs::path& at, const std::string&) { return fs::is_fifo(fs::symlink_status(at)); }},
        {"a damaged file", [](const fs::path& at, const std::string& mark) { write_text(at, "{oops " + mark); },
         [](const fs::path& at, const std::string& mark) {
             return fs::is_regular_file(fs::symlink_status(at)) && read_text(at) == "{oops " + mark;
         }},
        {"a link", [](const fs::path& at, const std::string& mark) { fs::create_symlink("/nowhere/" + mark, at); },
         [](const fs::path& at, const std::string& mark) {
             // The target does not exist, so the link has to be examined itself; following it
             // would find nothing.
             return fs::is_symlink(fs::symlink_status(at)) && fs::read_symlink(at) == "/nowhere/" + mark;
         }},
    };
    return cases;
}

TEST(SetAside, EachThingKeepsANameOfItsOwnAndNothingKeptEarlierIsReplaced) {
    fakes::TempDir dir;
    const fs::path file = dir.path() / "index.json";
    // Twice over, so every kind meets every other kind at the names before it.
    std::vector<std::pair<fs::path, std::string>> kept;
    for (int round = 0; round < 2; ++round) {
        for (const Thing& thing : things()) {
            const std::string mark = thing.name + " " + std::to_string(round);
            SCOPED_TRACE(mark);
            thing.make(file, mark);
            const fs::path aside = set_aside(file);
            // The size is read before this thing is added, so it equals the number of things moved
            // so far: the first gets number 0, the eighth number 7.
            EXPECT_EQ(aside, numbered_name(file, ".bad", kept.size()));
            // Looking without following links matters here: a dangling link left in place would
            // otherwise count as gone.
            EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
            kept.emplace_back(aside, mark);
        }
    }
    // Checked only after all eight moves, so a later move that replaced an earlier thing shows up.
    // With four kinds, index 5 gives 5 % 4 = 1, the FIFO of the second round.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const Thing& thing = things()[i % things().size()];
        EXPECT_TRUE(thing.is(kept[i].first, kept[i].second)) << kept[i].first;
    }
}

TEST(SetAside, WhenEveryNameIsTakenTheThingStaysWhereItIs) {
    fakes::TempDir dir;
    const fs::path file = dir.path() / ".index.json.lock";
    // Takes numbers 0 to kAsideNames - 1, each file holding its own number so that an overwritten
    // one can be recognised below.
    for (unsigned long number = 0; number < kAsideNames; ++number)
        write_text(numbered_name(file, ".bad", number), std::to_string(number));
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    try {
        set_aside(file);
        // Reached only if set_aside returned instead of throwing.
        ADD_FAILURE() << "kept aside with every name taken";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
    }
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(file)));
    for (unsigned long number = 0; number < kAsideNames; ++number)
        EXPECT_EQ(read_text(numbered_name(file, ".bad", number)), std::to_string(number));
    // The first number past the limit must stay unused too, or the limit would not hold.
    EXPECT_FALSE(fs::exists(numbered_name(file, ".bad", kAsideNames)));
    // The lock is refused with the reason, and nothing is waited on.
    std::vector<std::string> told;
    try {
        lock_setting_aside(file, [&](const std::string& warning) { told.push_back(warning); });
        ADD_FAILURE() << "locked with a FIFO at the name";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("no free name"), std::string::npos) << error.what();
    }
    // A warning reports something that was moved, and here nothing was.
    EXPECT_TRUE(told.empty());
}

TEST(SetAside, ALockIsTakenPastAFolderOrFifoAtItsNameWithTheNameItWasKeptUnder) {
    fakes::TempDir dir;
    const fs::path file = dir.path() / ".metadata.json.lock";
    std::vector<std::string> told;
    const auto tell = [&](const std::string& warning) { told.push_back(warning); };
    things()[0].make(file, "first");
    EXPECT_NE(lock_setting_aside(file, tell), nullptr);
    // The name must be free again, since mkfifo fails on an existing one.
    fs::remove(file);
    things()[1].make(file, "second");
    EXPECT_NE(lock_setting_aside(file, tell), nullptr);
    // The folder still holds ".bad" when the FIFO is moved, so the FIFO gets the next name,
    // ".bad.1".
    EXPECT_EQ(told, (std::vector<std::string>{
                        "⚠ " + file.string() + " was a folder where a file belongs; it was kept as " + file.string() +
                            ".bad.",
                        "⚠ " + file.string() + " was not a regular file; it was kept as " + file.string() + ".bad.1.",
                    }));
    EXPECT_TRUE(things()[0].is(numbered_name(file, ".bad", 0), "first"));
    EXPECT_TRUE(things()[1].is(numbered_name(file, ".bad", 1), "second"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    // A regular lock file is used as it is: nothing to keep aside.
    EXPECT_NE(lock_setting_aside(file, tell), nullptr);
    // Still the two warnings from before: the third lock added none.
    EXPECT_EQ(told.size(), 2u);
}

}  // namespace
}  // namespace vantu::common
