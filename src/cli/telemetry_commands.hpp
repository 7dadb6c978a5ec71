#pragma once
// `--telemetry-info`, `--telemetry-on` and `--telemetry-off`.
namespace vantu::cli {

// 0 after printing; a failure of the stored choice prints "Error: …" and gives 1.
int print_telemetry_info();
int cli_telemetry_on();
int cli_telemetry_off();

}  // namespace vantu::cli
