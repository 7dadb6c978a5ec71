// The file tools of several vantu processes editing the same files at once.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "fakes/peak_memory.hpp"
#include "tools/file_ops.hpp"
#include "tools/state.hpp"
#include "tools_test_support.hpp"

namespace vantu::tools {
namespace {

namespace fs = std::filesystem;
using RivalEdits = testing::SessionDirTest;

// Line `n` of a file, as made and as edited by run `run`, each ended by a line feed.
std::string original_line(int n, std::size_t width) {
    char number[16];
    std::snprintf(number, sizeof number, "L%07d ", n);
    return number + std::string(width, 'o') + "\n";
}
std::string edited_line(int n, int run) {
    char number[16];
    std::snprintf(number, sizeof number, "L%07d ", n);
    return number + std::string("edited by run ") + std::to_string(run) + "\n";
}

struct Planned {
    int file = 0;
    int line = 0;
};

struct Outcome {
    Planned edit;
    bool done = false;
    std::string error;
};

// Run `run` makes `plan` in a process of its own, with the real tools (edit
// for even steps, multi_edit for odd ones), and tells each result.
pid_t start_run(int run, const std::vector<fs::path>& files, const std::vector<Planned>& plan, std::size_t width,
                int report) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);  // the previews
    std::string told;
    for (std::size_t step = 0; step < plan.size(); ++step) {
        const Planned& p = plan[step];
        const std::string file = files[static_cast<std::size_t>(p.file)].string();
        const std::string old_line = original_line(p.line, width);
        const std::string new_line = edited_line(p.line, run);
        const Json result = step % 2 == 0
                                ? edit(file, old_line, new_line)
                                : multi_edit(file, Json::array({{{"old_text", old_line}, {"new_text", new_line}}}));
        told += std::to_string(p.file) + " " + std::to_string(p.line) + " " +
                (result["success"] == true ? std::string("done") : result.value("error", "?")) + "\n";
    }
    [[maybe_unused]] const ssize_t sent = ::write(report, told.data(), told.size());
    ::_exit(0);
}

// Runs `runs` processes at once, each editing its own lines of the files: the
// files are whole (every line well formed, in order), every edit reported done
// is in them, more than half of the edits are done, and any other failed with a
// message naming its file. What went
// wrong, one line each, then the counts; the work runs in a child of its own,
// so the large texts it holds never stay in the test process (whose size its
// later children, measuring their memory, would inherit).
std::string edit_at_once(const std::vector<fs::path>& files, int lines, std::size_t width, int runs, int edits_per_run,
                         unsigned seed) {
    std::string wrong;
    {
        std::string made;
        for (int n = 0; n < lines; ++n) made += original_line(n, width);
        for (const fs::path& file : files) {
            testing::write_bytes(file, made);
            mark_file_read(file.string());
        }
    }
    std::mt19937 random(seed);
    std::vector<int> order(static_cast<std::size_t>(lines));
    std::iota(order.begin(), order.end(), 0);
    std::vector<std::vector<Planned>> plans(static_cast<std::size_t>(runs));
    for (std::size_t f = 0; f < files.size(); ++f) {
        std::shuffle(order.begin(), order.end(), random);  // different lines for every run
        for (int run = 0; run < runs; ++run) {
            for (int i = 0; i < edits_per_run; ++i) {
                const int line = order[static_cast<std::size_t>(run * edits_per_run + i)];
                if (static_cast<std::size_t>(i) % files.size() == f) plans[run].push_back({static_cast<int>(f), line});
            }
        }
    }
    for (auto& plan : plans) std::shuffle(plan.begin(), plan.end(), random);

    std::vector<pid_t> children;
    std::vector<int> reports;
    for (int run = 0; run < runs; ++run) {
        int report[2];
        if (::pipe(report) != 0) return "no pipe\n";
        children.push_back(start_run(run, files, plans[static_cast<std::size_t>(run)], width, report[1]));
        ::close(report[1]);
        reports.push_back(report[0]);
    }
    // The run whose edit each line holds, -1 for none.
    std::vector<std::vector<int>> edited_by(files.size(), std::vector<int>(static_cast<std::size_t>(lines), -1));
    int done = 0;
    int failed = 0;
    for (int run = 0; run < runs; ++run) {
        std::string told;
        char buffer[4096];
        for (ssize_t n; (n = ::read(reports[static_cast<std::size_t>(run)], buffer, sizeof buffer)) > 0;)
            told.append(buffer, static_cast<std::size_t>(n));
        ::close(reports[static_cast<std::size_t>(run)]);
        int status = 0;
        ::waitpid(children[static_cast<std::size_t>(run)], &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) wrong += "run " + std::to_string(run) + " died\n";
        std::size_t reported = 0;
        for (std::size_t at = 0, end; (end = told.find('\n', at)) != std::string::npos; at = end + 1, ++reported) {
            const std::string entry = told.substr(at, end - at);
            const std::size_t first = entry.find(' ');
            const std::size_t second = entry.find(' ', first + 1);
            const auto f = static_cast<std::size_t>(std::stoi(entry.substr(0, first)));
            const auto line = static_cast<std::size_t>(std::stoi(entry.substr(first + 1, second - first - 1)));
            const std::string result = entry.substr(second + 1);
            if (result == "done") {
                edited_by[f][line] = run;
                ++done;
            } else {
                if (result.find(files[f].string()) == std::string::npos)
                    wrong += "not naming its file: " + result + "\n";
                ++failed;
            }
        }
        if (reported != plans[static_cast<std::size_t>(run)].size())
            wrong += "run " + std::to_string(run) + " told too little\n";
    }
    for (std::size_t f = 0; f < files.size(); ++f) {
        const std::string now = testing::read_bytes(files[f]);
        std::size_t at = 0;
        for (int n = 0; n < lines; ++n) {
            const int run = edited_by[f][static_cast<std::size_t>(n)];
            const std::string wanted = run < 0 ? original_line(n, width) : edited_line(n, run);
            if (now.compare(at, wanted.size(), wanted) != 0) {
                wrong += files[f].string() + " differs at line " + std::to_string(n + 1) + ": " +
                         now.substr(at, std::min(now.find('\n', at), at + 60) - at) + " where " + wanted;
                break;
            }
            at += wanted.size();
        }
        if (at != now.size() && wrong.empty()) wrong += files[f].string() + " has more than its lines\n";
    }
    // Rivals slow each other down but do not stop each other: refusing every
    // edit made at the same time as another would keep the files whole too.
    const int planned = runs * edits_per_run;
    if (done * 2 <= planned) {
        wrong += "only " + std::to_string(done) + " of " + std::to_string(planned) + " edits done\n";
    }
    return wrong + std::to_string(done) + " edits done, " + std::to_string(failed) + " failed";
}

// Expects `outcome` of edit_at_once to tell nothing wrong.
void expect_all_kept(const std::string& outcome) {
    const std::size_t counts = outcome.rfind('\n') == std::string::npos ? 0 : outcome.rfind('\n') + 1;
    EXPECT_EQ(outcome.substr(0, counts), "");
    std::cout << "[          ] " << outcome.substr(counts) << "\n";
}

// Two processes each making 40 edits to different lines of one file of 12,000
// lines at the same time, trial after trial.
TEST_F(RivalEdits, TwoProcessesEditingOneFileKeepEveryEditTheyReport) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        expect_all_kept(fakes::run_measuring_memory([&] {
                            return edit_at_once({dir_.path() / "shared.txt"}, 12000, 40, 2, 40,
                                                seed + static_cast<unsigned>(trial));
                        }).text);
        if (HasFailure()) return;
    }
}

// Eight processes editing three files of 8 MB at the same time.
TEST_F(RivalEdits, EightProcessesEditingThreeLargeFilesKeepEveryEditTheyReport) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    expect_all_kept(fakes::run_measuring_memory([&] {
                        return edit_at_once({dir_.path() / "a.txt", dir_.path() / "b.txt", dir_.path() / "c.txt"},
                                            100000, 72, 8, 18, seed);
                    }).text);
}

}  // namespace
}  // namespace vantu::tools
