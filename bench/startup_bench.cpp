// Start-up cost of the vantu command: wall time and peak memory of
// `vantu --version` and `vantu --help`, the median of 20 runs each; `--version`
// against a statically linked program that prints one line (ratio); and the time
// from launch to the first model request at a loopback fake service, in a warm
// home (used before) and a fresh one (made empty for every run), with analytics
// off (DO_NOT_TRACK=1) and on (a loopback analytics fake), with the peak memory
// of that short conversation. Every figure of one run is taken in that run, on
// the same pinned processors, so a busy machine moves both sides alike.
// Usage: startup_bench [path-to-vantu] [runs] [processors, e.g. 2,3]
//   The bench pins itself and every program it starts to the processors given
//   (as `taskset -c`), by default the last two this process may use; an empty
//   path means the vantu built beside the bench.
//   Release build: cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//                  ninja -C build/bench startup_bench && build/bench/bench/startup_bench
//   (bench/run.sh build/bench runs it with every other benchmark.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr double kGoalMs = 50.0;

struct Sample {
    double wall_ms = 0;
    long peak_kb = 0;
};

const std::string kStreamedReply = [] {
    const std::string events =
        "data: {\"choices\": [{\"index\": 0, \"delta\": {\"content\": \"Done.\"}, \"finish_reason\": \"stop\"}]}\n\n"
        "data: [DONE]\n\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(events.size()) +
           "\r\nConnection: close\r\n\r\n" + events;
}();

// What the analytics service answers to a batch.
const std::string kAnalyticsReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\nConnection: close\r\n\r\n"
    "{\"status\": 1}";

// A service on 127.0.0.1 that notes when the first request's first bytes arrive
// and answers every request with one fixed reply (by default one short streamed
// chat-completions text reply).
class LoopbackService {
public:
    explicit LoopbackService(std::string reply = kStreamedReply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("loopback service");
            std::exit(1);
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackService() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Steady-clock time of the first request's first bytes since `reset`; 0 while none came.
    std::chrono::steady_clock::time_point first_request() const { return first_.load(); }
    void reset() { first_.store({}); }

private:
    void serve() {
        for (;;) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            answer(connection);
            ::close(connection);
        }
    }
    void answer(int connection) {
        std::string request;
        char buffer[65536];
        std::size_t body_wanted = std::string::npos;
        for (;;) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            if (request.empty() && first_.load() == std::chrono::steady_clock::time_point{}) {
                first_.store(std::chrono::steady_clock::now());
            }
            request.append(buffer, static_cast<std::size_t>(n));
            const std::size_t head_end = request.find("\r\n\r\n");
            if (head_end == std::string::npos) continue;
            if (body_wanted == std::string::npos) {
                std::string lower = request.substr(0, head_end);
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                const std::size_t at = lower.find("content-length:");
                body_wanted = at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 15, nullptr, 10);
            }
            if (request.size() >= head_end + 4 + body_wanted) break;
        }
        (void)::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }

    std::string reply_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<std::chrono::steady_clock::time_point> first_{};
};

// Starts `argv` with the standard streams on /dev/null, in `cwd` when given.
pid_t spawn(std::vector<std::string> arg_text, std::vector<std::string> env_text, const std::string& cwd = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> envp;
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& arg : arg_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::vector<std::string> base_environment(const std::string& home) {
    return {"HOME=" + home, "PATH=/usr/bin:/bin", "TERM=dumb", "LANG=C.UTF-8"};
}

Sample run_once(const std::string& binary, const std::string& option, const std::string& home) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn({binary, option}, base_environment(home));
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s %s failed\n", binary.c_str(), option.c_str());
        std::exit(1);
    }
    return {std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_maxrss};
}

// One conversation: a task on the command line, the reply, then the end of input.
// The time from launch to the service's first request bytes, and the peak memory.
// `analytics`: the analytics fake to send to, or none for DO_NOT_TRACK=1.
Sample first_request_once(const std::string& binary, LoopbackService& service, const std::string& home,
                          const std::string& project, const LoopbackService* analytics) {
    std::vector<std::string> env = base_environment(home);
    env.push_back("VANTU_LLM_URL=" + service.origin());
    if (analytics) {
        env.push_back("VANTU_POSTHOG_HOST=" + analytics->origin());
        env.push_back("VANTU_POSTHOG_API_KEY=phc_startup_bench");
    } else {
        env.push_back("DO_NOT_TRACK=1");
    }
    service.reset();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn({binary, "--list the files"}, env, project);
    int status = 0;
    rusage usage{};
    // A run that does not end by itself at the end of input is ended after 20 s.
    const auto limit = start + std::chrono::seconds(20);
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > limit) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto first = service.first_request();
    if (first == std::chrono::steady_clock::time_point{}) {
        std::fprintf(stderr, "vantu sent no request\n");
        std::exit(1);
    }
    return {std::chrono::duration<double, std::milli>(first - start).count(), usage.ru_maxrss};
}

template <class T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Pins this process (and so every program it starts) to `list` ("2,3" or "2-3"),
// or to the last two processors it may use when `list` is empty. Returns the set.
std::string pin_processors(const std::string& list) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    std::string text;
    if (list.empty()) {
        int picked = 0;
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && picked < 2; --cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            CPU_SET(cpu, &chosen);
            text = std::to_string(cpu) + (text.empty() ? "" : "," + text);
            ++picked;
        }
    } else {
        std::stringstream items(list);
        std::string item;
        while (std::getline(items, item, ',')) {
            const std::size_t dash = item.find('-');
            const int first = std::atoi(item.c_str());
            const int last = dash == std::string::npos ? first : std::atoi(item.c_str() + dash + 1);
            for (int cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &chosen);
        }
        text = list;
    }
    if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
        std::perror("sched_setaffinity");
        std::exit(1);
    }
    return text;
}

std::string load_average() {
    std::string text;
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, file)) text = line;
        std::fclose(file);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    // Absolute: the conversation runs start in a project folder.
    const std::string binary =
        std::filesystem::absolute(argc > 1 && argv[1][0] != '\0' ? argv[1] : VANTU_BINARY).string();
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    const std::string processors = pin_processors(argc > 3 ? argv[3] : "");
    std::printf("pinned to processors %s; load average at start: %s\n", processors.c_str(), load_average().c_str());
    char home_template[] = "/tmp/vantu-startup-XXXXXX";
    const char* home = mkdtemp(home_template);
    if (home == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }

    std::printf("%-12s %14s %16s   (median of %d runs; goal: far below %.0f ms)\n", "option", "wall time",
                "peak memory", runs, kGoalMs);
    const auto measure = [&](const std::string& program, const std::string& option, const std::string& name) {
        run_once(program, option, home);  // warm the page cache
        std::vector<double> walls;
        std::vector<long> peaks;
        for (int i = 0; i < runs; ++i) {
            const Sample sample = run_once(program, option, home);
            walls.push_back(sample.wall_ms);
            peaks.push_back(sample.peak_kb);
        }
        std::printf("%-12s %11.2f ms %13ld KB\n", name.c_str(), median(walls), median(peaks));
    };
    const auto medians = [&](const std::string& program, const std::string& option) {
        run_once(program, option, home);
        std::vector<double> walls;
        for (int i = 0; i < runs; ++i) walls.push_back(run_once(program, option, home).wall_ms);
        return median(walls);
    };
    for (const std::string option : {"--version", "--help"}) measure(binary, option, option);
    // The cost of starting any process on this machine right now, to read the figures against.
    measure("/bin/true", "--version", "/bin/true");
#ifdef STATIC_HELLO_BINARY
    // Taken in turns, so a change of load during the run reaches both sides.
    std::vector<double> version_walls;
    std::vector<double> static_walls;
    run_once(binary, "--version", home);
    run_once(STATIC_HELLO_BINARY, "--version", home);
    for (int i = 0; i < runs; ++i) {
        version_walls.push_back(run_once(binary, "--version", home).wall_ms);
        static_walls.push_back(run_once(STATIC_HELLO_BINARY, "--version", home).wall_ms);
    }
    const double version_ms = median(version_walls);
    const double static_ms = median(static_walls);
    std::printf("--version %.2f ms / static one-line program %.2f ms = %.2fx   (goal: at most 2x)\n", version_ms,
                static_ms, version_ms / static_ms);
#endif

    LoopbackService service;
    LoopbackService analytics(kAnalyticsReply);
    std::printf("launch -> first request, median of %d runs (goal: at most 30 ms; peak memory goal: 20 MB)\n", runs);
    int fresh_count = 0;
    for (const bool analytics_on : {false, true}) {
        for (const bool fresh : {false, true}) {
            const std::string warm_home = std::string(home) + (analytics_on ? "/warm-on" : "/warm-off");
            std::vector<double> firsts;
            std::vector<long> peaks;
            // A warm home has seen one run before the measured ones; a fresh one is new for every run.
            for (int i = fresh ? 0 : -1; i < runs; ++i) {
                const std::string run_home =
                    fresh ? std::string(home) + "/fresh-" + std::to_string(fresh_count++) : warm_home;
                const std::string project = run_home + "/project";
                std::filesystem::create_directories(project);
                const Sample sample =
                    first_request_once(binary, service, run_home, project, analytics_on ? &analytics : nullptr);
                if (fresh) std::filesystem::remove_all(run_home);
                if (i < 0) continue;
                firsts.push_back(sample.wall_ms);
                peaks.push_back(sample.peak_kb);
            }
            std::printf("  %-5s home, analytics %-3s %8.2f ms   peak memory %6ld KB\n", fresh ? "fresh" : "warm",
                        analytics_on ? "on" : "off", median(firsts), median(peaks));
        }
    }
    std::printf("  the same moment for /bin/true's exit: %.2f ms\n", medians("/bin/true", "--version"));
    std::printf("load average at end: %s\n", load_average().c_str());
    std::filesystem::remove_all(home);
    return 0;
}
