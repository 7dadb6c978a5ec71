#pragma once
// Facts about the machine: processor counts and name, memory, the root file
// system, the graphics adapter and, on macOS, Apple's own processor. Each probe
// has a short time limit and never fails: what cannot be found is left out.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace vantu::telemetry {

struct HardwareProbe {
    std::string system;                         // "Linux", "Darwin", ...
    std::filesystem::path proc_root = "/proc";  // cpuinfo and meminfo live here
    std::filesystem::path disk_root = "/";
    std::optional<std::string> search_path;  // PATH for the tools; nullopt: the process's
    double short_limit = 2.0;                // sysctl
    double gpu_limit = 3.0;                  // nvidia-smi
    double display_limit = 5.0;              // system_profiler
};
HardwareProbe default_hardware_probe();  // the running system, common::system_name()

// Keys in a fixed order: cpu_cores_logical, cpu_brand, cpu_cores_physical,
// ram_total_gb, disk_total_gb, disk_free_gb, gpu, gpu_vram_mb, apple_silicon, chip.
Json get_hardware_info(const HardwareProbe& probe);
Json get_hardware_info();

}  // namespace vantu::telemetry
