#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/temp_folders.hpp"
#include "telemetry/hardware.hpp"

namespace vantu::telemetry {
namespace {

class Hardware : public ::testing::Test {
protected:
    fakes::TempDir dir_{"vantu-hardware"};
    std::filesystem::path bin() const { return dir_.path() / "bin"; }
    std::filesystem::path proc() const { return dir_.path() / "proc"; }

    void SetUp() override {
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(proc());
    }
    // A stand-in program on the probe's PATH.
    void tool(const std::string& name, const std::string& body) {
        // The script needs mode 0755 and the shebang line to be started as a program. Bodies name
        // outside programs by absolute path, such as /bin/sleep, so they do not depend on the PATH
        // they are given.
        const auto path = bin() / name;
        common::write_file_atomic(path, "#!/bin/sh\n" + body + "\n", 0755);
    }
    void proc_file(const std::string& name, const std::string& text) { common::write_file_atomic(proc() / name, text); }

    // The time limits keep their defaults; a test that needs shorter ones changes the returned
    // copy.
    HardwareProbe probe(const std::string& system) const {
        HardwareProbe p;
        p.system = system;
        p.proc_root = proc();
        p.search_path = bin().string();  // only the stand-ins: a missing one is a missing tool
        return p;
    }
    // Keys come out in the object's own order, so comparing with a vector checks the order as well
    // as the presence.
    static std::vector<std::string> keys(const Json& info) {
        std::vector<std::string> out;
        for (const auto& item : info.items()) out.push_back(item.key());
        return out;
    }
};

// Only the system name is set, so the other probe fields keep their defaults and the answers come
// from the machine that runs the test.
TEST_F(Hardware, ThisLinuxMachineFromProcAndStatvfs) {
    HardwareProbe p;
    p.system = "Linux";
    const Json info = get_hardware_info(p);
    EXPECT_EQ(info["cpu_cores_logical"], std::thread::hardware_concurrency());
    EXPECT_TRUE(info["cpu_cores_physical"].is_number_integer());
    EXPECT_GT(info["ram_total_gb"].get<double>(), 0.0);
    struct statvfs root {};
    ASSERT_EQ(statvfs("/", &root), 0);
    // f_blocks counts units of f_frsize. 26214400 blocks of 4096 bytes, divided by 2^30, give
    // 100.0. The cast comes first so that the product is computed in floating point.
    const double total = common::round_half_even(static_cast<double>(root.f_frsize) * root.f_blocks / 1073741824.0, 1);
    EXPECT_EQ(info["disk_total_gb"], total);
    // Free space can change between two readings, so only its type is checked.
    EXPECT_TRUE(info["disk_free_gb"].is_number_float());
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    // Only the first "model name" line counts, hence the break. rfind with position 0 is a prefix
    // test. On a machine whose cpuinfo has no such line, the brand is not compared.
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            EXPECT_EQ(info["cpu_brand"], common::strip(line.substr(line.find(':') + 1)));
            break;
        }
    }
}

TEST_F(Hardware, LinuxProbesWithStandIns) {
    struct Case {
        const char* label;
        const char* cpuinfo;
        std::optional<std::string> nvidia;  // script body; nullopt: no nvidia-smi
        // The figure is in kB, so dividing by 1048576 gives the expected size: 16777216 gives
        // 16.0, and 16315842 gives 15.56, rounded to 15.6.
        std::string meminfo;
        Json expected_gpu, expected_vram, expected_ram;
    } cases[] = {
        {"one adapter", "processor\t: 0\nmodel name\t:  Test CPU 9000 \n", "echo 'RTX Test, 24576'",
         "MemTotal:       16777216 kB\n", "RTX Test", 24576, 16.0},
        {"name without memory", "model name : X\n", "echo 'Lonely GPU'", "MemTotal: 16315842 kB\n", "Lonely GPU",
         nullptr, 15.6},
        {"two adapters: the first line", "model name : X\n", "printf 'A, 100\\nB, 200\\n'", "MemTotal: 1048576 kB\n",
         "A", 100, 1.0},
        {"no nvidia-smi", "model name : X\n", std::nullopt, "MemTotal: 1048576 kB\n", nullptr, nullptr, 1.0},
        {"empty output", "model name : X\n", "exit 0", "MemTotal: 1048576 kB\n", nullptr, nullptr, 1.0},
        {"failing nvidia-smi", "model name : X\n", "echo 'NVIDIA-SMI has failed'; exit 9", "MemTotal: 1048576 kB\n",
         nullptr, nullptr, 1.0},
        {"bad memory figure", "model name : X\n", "echo 'G, lots'", "MemTotal: 1048576 kB\n", "G", nullptr, 1.0},
    };
    tool("nproc", "echo 12");  // not asked: the count comes from the system itself
    for (const auto& c : cases) {
        // Drops the script of the case before, which a case without nvidia-smi would otherwise
        // still run. Removing a file that does not exist is no error.
        std::filesystem::remove(bin() / "nvidia-smi");
        if (c.nvidia) tool("nvidia-smi", *c.nvidia);
        proc_file("cpuinfo", c.cpuinfo);
        proc_file("meminfo", c.meminfo);
        const Json info = get_hardware_info(probe("Linux"));
        EXPECT_EQ(info["cpu_cores_physical"], ::sysconf(_SC_NPROCESSORS_CONF)) << c.label;
        // value() gives null for a missing key, while operator[] on a const object needs the key
        // to exist. A null expectation therefore accepts both a missing key and a null one.
        EXPECT_EQ(info.value("gpu", Json()), c.expected_gpu) << c.label;
        EXPECT_EQ(info.value("gpu_vram_mb", Json()), c.expected_vram) << c.label;
        EXPECT_EQ(info["ram_total_gb"], c.expected_ram) << c.label;
    }
    proc_file("cpuinfo", "model name\t: Test CPU 9000\n");
    std::filesystem::remove(bin() / "nvidia-smi");
    EXPECT_EQ(get_hardware_info(probe("Linux"))["cpu_brand"], "Test CPU 9000");
    // Without nvidia-smi the two GPU keys must be absent, which the value() checks above cannot
    // tell from null.
    EXPECT_EQ(keys(get_hardware_info(probe("Linux"))),
              (std::vector<std::string>{"cpu_cores_logical", "cpu_brand", "cpu_cores_physical", "ram_total_gb",
                                        "disk_total_gb", "disk_free_gb"}));
}

// Compared with the list in the test before, only ram_total_gb drops out. cpu_brand stays because
// it has a fallback, and a cpuinfo without a model name must lead to the same text as no cpuinfo.
TEST_F(Hardware, MissingProcFilesAndToolsLeaveKeysOut) {
    const Json info = get_hardware_info(probe("Linux"));  // no nproc, no cpuinfo, no meminfo
    EXPECT_EQ(keys(info), (std::vector<std::string>{"cpu_cores_logical", "cpu_brand", "cpu_cores_physical",
                                                    "disk_total_gb", "disk_free_gb"}))
        << "the configured processor count needs no tool";
    proc_file("cpuinfo", "processor : 0\n");
    EXPECT_EQ(get_hardware_info(probe("Linux"))["cpu_brand"], info["cpu_brand"])
        << "no model name: the platform's text";
}

TEST_F(Hardware, HangingToolsEndAtTheirTimeLimits) {
    // exec puts sleep in the place of the shell, so the process the probe starts is the one that
    // hangs. Otherwise, stopping the shell could leave sleep running as its child.
    tool("nproc", "exec /bin/sleep 60");
    tool("nvidia-smi", "exec /bin/sleep 60");
    proc_file("meminfo", "MemTotal: 1048576 kB\n");
    HardwareProbe p = probe("Linux");
    // Limits are in seconds: 0.3 here is the 300 ms lower bound below. The upper bound of 30
    // seconds leaves room for a slow machine, yet stays under the 60 seconds a tool would sleep.
    p.short_limit = 0.3;
    p.gpu_limit = 0.3;
    const auto start = std::chrono::steady_clock::now();
    const Json info = get_hardware_info(p);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the hung tools were stopped";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300)) << "nvidia-smi ran";
    EXPECT_EQ(info["cpu_cores_physical"], ::sysconf(_SC_NPROCESSORS_CONF)) << "nproc is not started";
    EXPECT_FALSE(info.contains("gpu"));
    EXPECT_EQ(info["ram_total_gb"], 1.0);
}

TEST_F(Hardware, MacProbesWithStandIns) {
    struct Case {
        const char* label;
        std::string brand_script;
        std::string profiler;
        std::vector<std::string> keys;
        // In the second case gpu comes from the first of the two adapter lines, "Chip: Radeon
        // Pro", and chip is absent because the brand is not an Apple one.
        Json brand, apple, chip, gpu;
    } cases[] = {
        {"Apple silicon",
         "echo 'Apple M2 Pro'",
         "printf 'Graphics:\\n  Apple M2 Pro:\\n    Chipset Model: Apple M2 Pro\\n'",
         {"cpu_cores_logical", "cpu_brand", "cpu_cores_physical", "ram_total_gb", "disk_total_gb", "disk_free_gb",
          "gpu", "apple_silicon", "chip"},
         "Apple M2 Pro",
         true,
         "Apple M2 Pro",
         "Apple M2 Pro"},
        {"Intel Mac, Chip line, two adapters",
         "echo 'Intel(R) Core(TM) i9'",
         "printf '    Chip: Radeon Pro\\n    Chipset Model: Intel UHD\\n'",
         {"cpu_cores_logical", "cpu_brand", "cpu_cores_physical", "ram_total_gb", "disk_total_gb", "disk_free_gb",
          "gpu", "apple_silicon"},
         "Intel(R) Core(TM) i9",
         false,
         nullptr,
         "Radeon Pro"},
        {"second brand run fails",
         "f=\"$(/usr/bin/dirname \"$0\")/brand-count\"; if [ -e \"$f\" ]; then exit 1; fi; : > \"$f\"; echo 'Apple M1'",
         "echo 'nothing useful'",
         {"cpu_cores_logical", "cpu_brand", "cpu_cores_physical", "ram_total_gb", "disk_total_gb", "disk_free_gb"},
         "Apple M1",
         nullptr,
         nullptr,
         nullptr},
    };
    for (const auto& c : cases) {
        // The third case's brand script creates this file on its first run and fails once it
        // exists. So cpu_brand gets "Apple M1" from the first run, and the failing second one
        // leaves apple_silicon and chip out. Removing the file lets the first run succeed again.
        std::filesystem::remove(bin() / "brand-count");
        // The script answers by its second argument, so the key must follow exactly one option.
        // hw.memsize is in bytes: 17179869184 / 2^30 = 16.0. The brand is handed to a neighbouring
        // script, so a case can change it alone.
        tool("sysctl",
             "case \"$2\" in hw.physicalcpu) echo 10;; hw.memsize) echo 17179869184;; machdep.cpu.brand_string) "
             "/bin/sh \"$(/usr/bin/dirname \"$0\")/brand\";; esac");
        tool("brand", c.brand_script);
        tool("system_profiler", c.profiler);
        const Json info = get_hardware_info(probe("Darwin"));
        EXPECT_EQ(keys(info), c.keys) << c.label;
        EXPECT_EQ(info["cpu_cores_physical"], 10) << c.label;
        EXPECT_EQ(info["ram_total_gb"], 16.0) << c.label;
        EXPECT_EQ(info["cpu_brand"], c.brand) << c.label;
        EXPECT_EQ(info.value("apple_silicon", Json()), c.apple) << c.label;
        EXPECT_EQ(info.value("chip", Json()), c.chip) << c.label;
        EXPECT_EQ(info.value("gpu", Json()), c.gpu) << c.label;
    }
}

TEST_F(Hardware, OtherSystemsGetOnlyTheCommonSteps) {
    tool("nvidia-smi", "echo 'G, 8'");
    tool("nproc", "echo 3");
    const Json info = get_hardware_info(probe("Plan9"));
    EXPECT_EQ(keys(info), (std::vector<std::string>{"cpu_cores_logical", "cpu_brand", "disk_total_gb", "disk_free_gb",
                                                    "gpu", "gpu_vram_mb"}));
}

TEST_F(Hardware, DefaultProbeUsesTheSystemNameSeam) {
    common::set_system_name_for_test("Darwin");
    EXPECT_EQ(default_hardware_probe().system, "Darwin");
    // Clearing the override brings back the real name, so the last check holds only on Linux. It
    // also keeps "Darwin" from reaching later tests in the same process.
    common::set_system_name_for_test(std::nullopt);
    EXPECT_EQ(default_hardware_probe().system, "Linux");
}

}  // namespace
}  // namespace vantu::telemetry
