/*
 * Draws a one-line progress display from a detached thread while the caller moves it along with
 * step(). Both sides meet in one Shared block: the caller changes the frame state under its mutex,
 * and the thread renders that state under the same mutex but writes the bytes with it released.
 * step() and stop() keep the state right even when start() was never called, so a run without
 * animation uses the same calls. stop() waits for the thread before it erases the line, and
 * start() may follow it to go on with the steps already done.
 */
#include "cli/startup_loader.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/terminal_output.hpp"
#include "ui/terminal.hpp"

namespace vantu::cli {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kFramePeriod = std::chrono::milliseconds(40);
// Upper limit on how long stop() waits, so a writer that blocks cannot hold up the program for
// longer.
constexpr auto kStopWait = std::chrono::seconds(1);
constexpr std::string_view kEraseLine = "\r\x1b[K";

common::Style truecolor(int r, int g, int b) {
    return common::Style::foreground("38;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" + std::to_string(b));
}

// Each filled cell takes its colour from a sine wave shifted by its index, so the colours travel
// along the bar as t grows. At t = 0, cell 0 has wave 0.5, and 9 * 0.5 cut to 4 picks gradient[4].
common::StyledText bar(int filled, double t) {
    common::StyledText cells;
    for (int i = 0; i < StartupLoader::BAR_WIDTH; ++i) {
        if (i < filled) {
            const double wave = 0.5 + 0.5 * std::sin(4 * t - 0.5 * i);
            const int ci = std::clamp(static_cast<int>(9 * wave), 0, 9);
            const Rgb8 colour = StartupLoader::gradient[ci];
            cells.push_back(truecolor(colour.r, colour.g, colour.b)("━"));
        } else {
            cells.push_back(common::Style::foreground("38;5;238")("─"));
        }
    }
    return cells;
}

common::StyledText label(const LoaderFrame& state, const std::string& key, const std::string& text,
                         const std::string& spinner, double t) {
    // Finished is tested first, so a key that is both finished and current gets the tick.
    if (std::find(state.done_steps.begin(), state.done_steps.end(), key) != state.done_steps.end())
        return common::Style::foreground("92")("✓") + " ";
    if (key == state.current) {
        // Brightness runs from 0 to 1, which takes red from 150 to 255; green and blue follow in
        // proportion, from (150, 90, 30) to (255, 153, 51).
        const double brightness = 0.5 + 0.5 * std::sin(6 * t - 1);
        const int r = static_cast<int>(150 + 105 * brightness);
        return truecolor(r, 6 * r / 10, r / 5)(spinner + " " + text) + " ";
    }
    return common::Style::foreground("38;5;240")("· " + text) + " ";
}

}  // namespace

// Owned jointly by the loader and its thread, so the thread can outlive the loader. The mutex
// guards everything but the writer, which is set before a thread exists and is called without the
// lock.
struct StartupLoader::Shared {
    Writer writer;
    mutable std::mutex mutex;
    std::condition_variable changed;
    LoaderFrame state;
    std::vector<std::string> failed;
    int frame = 0;
    bool stop_requested = false;
    bool thread_running = false;
    SteadyClock::time_point start_time = SteadyClock::now();

    void animate() {
        std::unique_lock lock(mutex);
        while (!stop_requested) {
            ++frame;
            const double t = std::chrono::duration<double>(SteadyClock::now() - start_time).count();
            const std::string line = render_frame(state, frame, t);
            // Writing happens outside the lock, so slow output does not hold up step() or fail().
            lock.unlock();
            writer(line);
            lock.lock();
            // The predicate lets stop() cut the pause short, and a spurious wake-up does not bring
            // the next frame early.
            changed.wait_for(lock, kFramePeriod, [this] { return stop_requested; });
        }
        // Cleared under the lock as the thread's last change, because stop() waits for it and
        // start() reads it to decide whether a new thread is needed.
        thread_running = false;
        changed.notify_all();
    }
};

StartupLoader::StartupLoader(Writer writer) : shared_(std::make_shared<Shared>()) {
    shared_->writer =
        writer ? std::move(writer) : Writer([](std::string_view bytes) { ui::stdout_gate().write_control(bytes); });
}

StartupLoader::~StartupLoader() {
    // A loader left running (an interrupt escaped the start-up steps) keeps
    // drawing from its detached thread until the program ends; it owns its state.
}

std::string StartupLoader::render_frame(const LoaderFrame& state, int frame, double t) {
    const int total = static_cast<int>(STEPS.size());
    // Index -1, before the first step, gives an empty bar; index 1 of 4 steps gives 2 / 4, so 10
    // of the 20 cells are filled.
    const double progress = total > 0 ? static_cast<double>(state.current_idx + 1) / total : 0.0;
    const int filled = static_cast<int>(BAR_WIDTH * progress);
    // The double modulo keeps the index within 0 to 9 for negative frames too: -3 gives 7.
    const std::string spinner = SPINNER[((frame % 10) + 10) % 10];
    common::StyledText line = bar(filled, t) + "  ";
    for (const auto& [key, text] : STEPS) line = line + label(state, key, text, spinner, t);
    // The frame redraws its own line: a carriage return before it, an erase after.
    return "\r  " + common::encode_styled(line) + "\x1b[K";
}

void StartupLoader::start() {
    std::lock_guard lock(shared_->mutex);
    shared_->start_time = SteadyClock::now();
    // Withdrawing the stop request before the check below lets a thread that has not yet seen it
    // carry on, so two threads never draw at once.
    shared_->stop_requested = false;
    if (shared_->thread_running) return;  // the thread of an earlier start has not ended yet
    shared_->thread_running = true;
    std::thread([shared = shared_] { shared->animate(); }).detach();
}

// Moving to a step is what finishes the one before it. A key not in STEPS becomes current but
// leaves the bar where it was.
void StartupLoader::step(const std::string& key) {
    std::lock_guard lock(shared_->mutex);
    LoaderFrame& state = shared_->state;
    if (!state.current.empty()) state.done_steps.push_back(state.current);
    state.current = key;
    for (std::size_t i = 0; i < STEPS.size(); ++i) {
        if (key == STEPS[i].first) {
            state.current_idx = static_cast<int>(i);
            break;
        }
    }
}

void StartupLoader::fail(const std::string& key) {
    std::lock_guard lock(shared_->mutex);
    shared_->failed.push_back(key);
}

void StartupLoader::stop() {
    {
        std::unique_lock lock(shared_->mutex);
        LoaderFrame& state = shared_->state;
        // Clearing the current key keeps a second stop() from counting the same step twice.
        if (!state.current.empty()) {
            state.done_steps.push_back(state.current);
            state.current.clear();
        }
        shared_->stop_requested = true;
        shared_->changed.notify_all();
        // The wait releases the mutex, which the thread needs to leave its loop; with no thread
        // running it returns at once.
        shared_->changed.wait_for(lock, kStopWait, [this] { return !shared_->thread_running; });
    }
    // Comes after the wait so that the erase follows the thread's last frame.
    shared_->writer(kEraseLine);
}

LoaderFrame StartupLoader::snapshot() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
}

std::vector<std::string> StartupLoader::failed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->failed;
}

int StartupLoader::frames_drawn() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->frame;
}

}  // namespace vantu::cli
