#ifdef VANTU_HAVE_CLI
#include "cli/main.hpp"
int main(int argc, char** argv) { return vantu::cli::main(argc, argv); }
#else
#include <cstdio>
#include "common/version.hpp"
int main() {
    std::printf("vantu %s\n", vantu::VERSION);
    return 0;
}
#endif
