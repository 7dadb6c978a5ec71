#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/main.hpp"
#include "common/files.hpp"
#include "common/program_end.hpp"
#include "common/standard_streams.hpp"
#include "telemetry/client.hpp"

int main(int argc, char** argv) {
    vantu::common::open_closed_standard_streams();
    const int status = vantu::cli::main(argc, argv);
    // An exit signal ends the program by that signal, never with a status of its
    // own: the thread that took the signal does the end work and ends the process.
    vantu::common::stop_if_exiting();
    // _Exit runs no exit hooks: the end work and the analytics exit flush are called here instead.
    vantu::common::run_program_end_work();
    vantu::telemetry::run_exit_flush();
    // Index and session-list writes hand their disk flush to a background thread.
    vantu::common::wait_for_pending_flushes();
    // Background threads (session titles, uploads) are detached and may still be
    // inside a request: end the process without running static destructors under them.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    vantu::common::stop_if_exiting();  // one that came while the end work ran
    std::_Exit(status);
}
