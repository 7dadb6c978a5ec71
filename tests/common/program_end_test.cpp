#include "common/program_end.hpp"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vantu::common {
namespace {

// The end work runs once per process, so each case runs in a child of its own
// and ends it with status 0 when all went as it should.

[[noreturn]] void pieces_run_once_newest_first() {
    std::string order;
    at_program_end([&] { order += "a"; });
    at_program_end([] { throw std::runtime_error("cannot undo"); });
    at_program_end([&] { order += "c"; });
    run_program_end_work();
    run_program_end_work();
    std::_Exit(order == "ca" ? 0 : 1);
}

[[noreturn]] void second_caller_returns_when_done() {
    std::atomic<bool> started{false};
    std::atomic<bool> second_caller_ready{false};
    std::atomic<bool> done{false};
    at_program_end([&] {
        started = true;
        while (!second_caller_ready) std::this_thread::yield();
        done = true;
    });
    std::thread first([] { run_program_end_work(); });
    while (!started) std::this_thread::yield();
    second_caller_ready = true;
    run_program_end_work();
    const bool done_when_returned = done;
    first.join();
    std::_Exit(done_when_returned ? 0 : 1);
}

TEST(ProgramEndTest, EveryPieceRunsOnceNewestFirstPastAFailingOne) {
    EXPECT_EXIT(pieces_run_once_newest_first(), ::testing::ExitedWithCode(0), "");
}

// The exit-signal thread and main may both end the program: the one that comes
// second returns only once the work is done, so the process cannot die half-way.
TEST(ProgramEndTest, ASecondCallerWaitsForTheWorkToBeDone) {
    EXPECT_EXIT(second_caller_returns_when_done(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantu::common
