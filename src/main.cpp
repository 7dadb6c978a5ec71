#ifdef VANTU_HAVE_CLI
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/main.hpp"

int main(int argc, char** argv) {
    const int status = vantu::cli::main(argc, argv);
    // Background threads (session titles, uploads) are detached and may still be
    // inside a request: end the process without running static destructors under them.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}
#else
#include <cstdio>
#include "common/version.hpp"
int main() {
    std::printf("vantu %s\n", vantu::VERSION);
    return 0;
}
#endif
