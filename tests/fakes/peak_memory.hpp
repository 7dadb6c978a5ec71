#pragma once
// Peak memory of a piece of work, measured apart from the test process: the work
// runs in a forked child, whose high-water resident size (VmHWM) counts only
// what the child itself touched on top of what it inherited.
#include <cstddef>
#include <functional>
#include <string>

namespace vantu::fakes {

struct ChildRun {
    std::string text;           // what `work` returned
    std::size_t peak_kib = 0;   // the child's VmHWM when `work` had returned
    std::size_t start_kib = 0;  // its resident size before `work` began
};

// Runs `work` in a forked child and hands back its text and memory figures.
// `work` must not use test assertions (they would be lost with the child).
// Throws std::runtime_error when the child fails or dies.
ChildRun run_measuring_memory(const std::function<std::string()>& work);

}  // namespace vantu::fakes
