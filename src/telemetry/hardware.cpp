/*
 * Builds a JSON object of machine facts from system calls, /proc files and short runs of command
 * line tools. get_hardware_info() sets two basic values first, then runs the probes for the given
 * system one after another, each writing into the same object. A probe reports failure by
 * throwing, and guarded() stops the exception there, so the later probes still run. Because they
 * run in sequence their time limits add up: on macOS four sysctl calls at 2 s and one
 * system_profiler call at 5 s can take about 13 s.
 */
#include "telemetry/hardware.hpp"

#include <optional>
#include <stdexcept>
#include <thread>

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "common/file_reader.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::telemetry {

namespace {

constexpr double kGibibyte = 1073741824.0;
constexpr double kKibibytesPerGibibyte = 1048576.0;

// A tool's trimmed output; throws when it cannot run, fails, times out or
// prints text that is not UTF-8, which ends only the probe that asked.
std::string run_tool(const HardwareProbe& probe, std::vector<std::string> argv, double limit) {
    common::ProcessOptions options;
    options.argv = std::move(argv);
    options.timeout_seconds = limit;
    // Without a search path the environment is left as it is, and the tool is looked up the way
    // the process itself would do it.
    if (probe.search_path) options.env_set["PATH"] = *probe.search_path;
    common::ProcessResult result = common::run_process(options);
    if (result.spawn_failed || result.timed_out || result.exit_code != 0 || !common::is_valid_utf8(result.out)) {
        throw std::runtime_error("probe failed");
    }
    return common::strip(result.out);
}

// stoll stops at the first character that is no digit, so "16 GB" would pass as 16; comparing the
// used length with the whole size rejects it. Empty text and numbers too large for long long throw
// from stoll itself, which suits callers inside guarded().
long long to_integer(const std::string& text) {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used != text.size()) throw std::invalid_argument("not an integer");
    return value;
}

// Rounds to one decimal: 17179869184 bytes become 16.0.
double gibibytes(double bytes) { return common::round_half_even(bytes / kGibibyte, 1); }

// The text after the first ":" of the first line starting with `prefix`.
std::optional<std::string> field_of_file(const std::filesystem::path& path, const std::string& prefix) {
    const std::optional<std::string> text = common::read_file(path, common::kProcFileBytes);
    if (!text) throw std::runtime_error("unreadable");
    for (const std::string& line : common::split(*text, "\n")) {
        if (!common::starts_with(line, prefix)) continue;
        auto colon = line.find(':');
        // A matching line without a colon throws, while a file with no matching line gives
        // nullopt; in linux_processor() both leave cpu_brand as it was.
        if (colon == std::string::npos) throw std::runtime_error("no colon");
        return common::strip(line.substr(colon + 1));
    }
    return std::nullopt;
}

// Keys written before the exception stay in the object, so a probe can succeed in part. Exceptions
// not derived from std::exception pass through to the caller.
template <typename Probe>
void guarded(Probe&& probe) {
    try {
        probe();
    } catch (const std::exception&) {
        // A failed probe only leaves its keys out.
    }
}

void linux_processor(const HardwareProbe& probe, Json& info) {
    // The count `nproc --all` prints, without starting a process for it.
    guarded([&] {
        // sysconf gives -1 when the count is not available, and the key is then left out.
        const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
        if (configured > 0) info["cpu_cores_physical"] = static_cast<long long>(configured);
    });
    guarded([&] {
        // Replaces the machine name that get_hardware_info() stored as a fallback, which remains
        // when cpuinfo has no such line.
        if (auto brand = field_of_file(probe.proc_root / "cpuinfo", "model name")) info["cpu_brand"] = *brand;
    });
}

void darwin_processor(const HardwareProbe& probe, Json& info) {
    guarded([&] {
        // The right side of the assignment is evaluated first, so a throwing tool or number leaves
        // no null entry under the key.
        info["cpu_cores_physical"] = to_integer(run_tool(probe, {"sysctl", "-n", "hw.physicalcpu"}, probe.short_limit));
    });
    guarded([&] {
        info["cpu_brand"] = run_tool(probe, {"sysctl", "-n", "machdep.cpu.brand_string"}, probe.short_limit);
    });
}

void linux_memory(const HardwareProbe& probe, Json& info) {
    const std::optional<std::string> text = common::read_file(probe.proc_root / "meminfo", common::kProcFileBytes);
    if (!text) throw std::runtime_error("unreadable");
    for (const std::string& line : common::split(*text, "\n")) {
        // For "MemTotal:       16384000 kB" the split yields empty pieces between the spaces; with
        // these dropped, words[1] is "16384000", and dividing by 1048576 gives 15.6. A file
        // without this line adds no key.
        if (!common::starts_with(line, "MemTotal")) continue;
        std::vector<std::string> words;
        for (const std::string& word : common::split(line, " ")) {
            if (!word.empty()) words.push_back(word);
        }
        if (words.size() < 2) throw std::runtime_error("no count");
        info["ram_total_gb"] =
            common::round_half_even(static_cast<double>(to_integer(words[1])) / kKibibytesPerGibibyte, 1);
        return;
    }
}

void disk(const HardwareProbe& probe, Json& info) {
    struct statvfs stats {};
    if (::statvfs(probe.disk_root.c_str(), &stats) != 0) throw std::runtime_error("statvfs failed");
    // Block counts are in units of f_frsize. Multiplying as double avoids integer overflow: 4096
    // times 26214400 blocks gives 100.0.
    const double block = static_cast<double>(stats.f_frsize);
    info["disk_total_gb"] = gibibytes(block * static_cast<double>(stats.f_blocks));
    // f_bavail counts the blocks open to ordinary users, so space reserved for root is not
    // reported as free.
    info["disk_free_gb"] = gibibytes(block * static_cast<double>(stats.f_bavail));
}

void darwin_display(const HardwareProbe& probe, Json& info) {
    const std::string listing =
        run_tool(probe, {"system_profiler", "SPDisplaysDataType", "-detailLevel", "mini"}, probe.display_limit);
    for (const std::string& raw : common::split_lines_lf(listing)) {
        // The listing is indented, so the line is stripped before its start is compared. Both
        // prefixes end in a colon, which means the find below cannot miss. The first adapter
        // listed wins.
        const std::string line = common::strip(raw);
        if (common::starts_with(line, "Chipset Model:") || common::starts_with(line, "Chip:")) {
            info["gpu"] = common::strip(line.substr(line.find(':') + 1));
            return;
        }
    }
}

void nvidia_display(const HardwareProbe& probe, Json& info) {
    const std::string output = run_tool(
        probe, {"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"}, probe.gpu_limit);
    if (output.empty()) return;
    // One line per adapter: the first adapter is the one reported.
    const std::string first = common::split_lines_lf(output).front();
    std::vector<std::string> pieces = common::split(first, ",");
    info["gpu"] = common::strip(pieces[0]);
    // "Some Adapter, 10240" gives the name and 10240. The name is already stored here, so a memory
    // field that is not a number loses gpu_vram_mb but keeps gpu.
    if (pieces.size() > 1) info["gpu_vram_mb"] = to_integer(common::strip(pieces[1]));
}

void apple_processor(const HardwareProbe& probe, Json& info) {
    const std::string brand = run_tool(probe, {"sysctl", "-n", "machdep.cpu.brand_string"}, probe.short_limit);
    const bool apple = brand.find("Apple") != std::string::npos;
    // Written as false on other processors too, so a missing key means that the probe failed or
    // did not run; chip appears only together with true.
    info["apple_silicon"] = apple;
    if (apple) info["chip"] = brand;
}

Json platform_processor_description() {
    struct utsname names {};
    // A failed call or an empty name becomes JSON null, not an empty string.
    if (::uname(&names) != 0 || names.machine[0] == '\0') return nullptr;
    return std::string(names.machine);
}

}  // namespace

HardwareProbe default_hardware_probe() {
    HardwareProbe probe;
    probe.system = common::system_name();
    return probe;
}

Json get_hardware_info(const HardwareProbe& probe) {
    Json info = Json::object();
    try {
        const unsigned logical = std::thread::hardware_concurrency();
        // hardware_concurrency returns 0 when it cannot tell, which is stored as null so that it
        // does not read as a count.
        info["cpu_cores_logical"] = logical > 0 ? Json(logical) : Json(nullptr);
        // A fallback such as "x86_64", overwritten later if a processor probe finds the real name.
        info["cpu_brand"] = platform_processor_description();
    } catch (const std::exception&) {
        return info;
    }
    const std::string& system = probe.system;
    if (system == "Darwin") darwin_processor(probe, info);
    if (system == "Linux") linux_processor(probe, info);
    if (system == "Darwin") {
        guarded([&] {
            info["ram_total_gb"] = gibibytes(
                static_cast<double>(to_integer(run_tool(probe, {"sysctl", "-n", "hw.memsize"}, probe.short_limit))));
        });
    }
    if (system == "Linux") guarded([&] { linux_memory(probe, info); });
    guarded([&] { disk(probe, info); });
    // Every system other than macOS tries nvidia-smi; where the tool is missing, run_tool() throws
    // and the gpu keys stay out.
    guarded([&] { system == "Darwin" ? darwin_display(probe, info) : nvidia_display(probe, info); });
    if (system == "Darwin") guarded([&] { apple_processor(probe, info); });
    return info;
}

Json get_hardware_info() { return get_hardware_info(default_hardware_probe()); }

}  // namespace vantu::telemetry
