#include "common/program_end.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace vantu::common {
namespace {

// The work runs once per process, so one test holds every case.
TEST(ProgramEndTest, PiecesRunOnceNewestFirstAndAFailingOneStopsNoOther) {
    std::string ran;
    at_program_end([&] { ran += "first "; });
    at_program_end([&] { throw std::runtime_error("cannot undo"); });
    at_program_end([&] { ran += "last "; });
    run_program_end_work();
    EXPECT_EQ(ran, "last first ");
    run_program_end_work();
    EXPECT_EQ(ran, "last first ");
}

}  // namespace
}  // namespace vantu::common
