// `vantu_budget`: the budget command as a program of its own.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/budget.hpp"
#include "common/standard_streams.hpp"

int main(int argc, char** argv) {
    vantu::common::open_closed_standard_streams();
    const int status = vantu::cli::cli_budget(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    std::fflush(nullptr);
    return status;
}
