// Start-up cost of the vantu command: wall time and peak memory of
// `vantu --version` and `vantu --help`, the median of 20 runs each.
// Usage: startup_bench [path-to-vantu] [runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr double GOAL_MS = 50.0;

struct Sample {
    double wall_ms = 0;
    long peak_kb = 0;
};

Sample run_once(const std::string& binary, const std::string& option, const std::string& home) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> env_text = {"HOME=" + home, "PATH=/usr/bin:/bin", "TERM=dumb", "LANG=C.UTF-8"};
    std::vector<char*> envp;
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text = {binary, option};
    std::vector<char*> argv;
    for (std::string& arg : arg_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s %s failed\n", binary.c_str(), option.c_str());
        std::exit(1);
    }
    return {std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_maxrss};
}

template <class T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : VANTU_BINARY;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    char home_template[] = "/tmp/vantu-startup-XXXXXX";
    const char* home = mkdtemp(home_template);
    if (home == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }

    std::printf("%-12s %14s %16s   (median of %d runs; goal: far below %.0f ms)\n", "option", "wall time",
                "peak memory", runs, GOAL_MS);
    const auto measure = [&](const std::string& program, const std::string& option, const std::string& name) {
        run_once(program, option, home);   // warm the page cache
        std::vector<double> walls;
        std::vector<long> peaks;
        for (int i = 0; i < runs; ++i) {
            const Sample sample = run_once(program, option, home);
            walls.push_back(sample.wall_ms);
            peaks.push_back(sample.peak_kb);
        }
        std::printf("%-12s %11.2f ms %13ld KB\n", name.c_str(), median(walls), median(peaks));
    };
    for (const std::string option : {"--version", "--help"}) measure(binary, option, option);
    // The cost of starting any process on this machine right now, to read the figures against.
    measure("/bin/true", "--version", "/bin/true");
    std::filesystem::remove_all(home);
    return 0;
}
