/*
 * Runs a list of JSON tasks on a bounded set of threads and draws their progress while the calling
 * thread waits. execute_parallel fills a BatchState, starts the threads and then loops: check for
 * an interrupt, count results, check the deadline, redraw, wait. Meanwhile run_worker_thread
 * claims positions from the shared queue and files results under the batch's mutex. Each thread
 * holds the batch by shared pointer, so it can finish after the call has returned. Setting the end
 * flag closes the queue and shuts out late results, and batches with threads still busy go on a
 * process-wide list that is cancelled at program end.
 */
#include "swarm/swarm.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/cancellation.hpp"
#include "common/interrupt.hpp"
#include "common/printed_form.hpp"
#include "common/process_wide.hpp"
#include "common/program_end.hpp"
#include "engine/config.hpp"
#include "llm/chat_completions_client.hpp"
#include "ui/terminal.hpp"
#include "ui/theme.hpp"

namespace vantu::swarm {

// One batch: its queue (the next task position), result slots and end flag,
// shared with its threads, which may outlive the call that started them.
// Cancelling it stops what its threads run (commands, requests, waits) as Ctrl+C
// stops the conversation's own.
struct BatchState {
    // Guards the queue, slots, counters and active list below once threads run. The tasks array is
    // filled before the first thread starts and not changed afterwards, which is why the final
    // drawing can read it without the lock.
    std::mutex mutex;
    // Signalled when the last result is filed, when the batch ends and when a thread leaves; the
    // waiters test different conditions on it, so each passes its own predicate.
    std::condition_variable changed;
    Json tasks;
    std::size_t next = 0;
    std::vector<std::optional<Json>> slots;
    std::vector<double> duration_ms;
    // Worker id per task position, -1 until a thread claims it. A time-out record copies it to
    // tell a cut-off task from one that was not started.
    std::vector<int> started_by;
    std::size_t finished = 0;
    std::vector<std::pair<int, SwarmActiveTask>> active;  // the longest-running first
    // Atomic because the batch_ended callback given to workers reads it without taking the mutex.
    std::atomic<bool> ended{false};
    const std::shared_ptr<common::Cancellation> cancellation = std::make_shared<common::Cancellation>();
    std::size_t running_threads = 0;
};

namespace {

// String ids are taken as they are, without JSON quotes; other values use their printed form. The
// results box builds its lookup key the same way, and the two must stay equal or finished tasks
// would show as missing.
std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : common::str_of(id); }

// Drops the fraction of a whole number: 120.0 gives "120", while 0.5 goes through format_double.
std::string seconds_text(double seconds) {
    if (seconds == static_cast<double>(static_cast<long long>(seconds))) {
        return std::to_string(static_cast<long long>(seconds));
    }
    return common::format_double(seconds);
}

// Every line ends in a newline, so after N lines the cursor stands at the start of the row below
// them. The overlay's erase sequence counts on that.
ui::Line joined(const std::vector<ui::Line>& lines) {
    ui::Line text;
    for (const ui::Line& line : lines) text = text + line + "\n";
    return text;
}

// The progress box as an overlay of the output gate: text printed meanwhile
// lands above it, and it is erased line by line with "\x1b[F\x1b[K".
class ProgressOverlay : public ui::OutputGate::Overlay {
public:
    std::string erase_sequence() override {
        std::string out;
        // One step up and one clear per drawn row. Resetting the count makes a second erase
        // without a drawing in between produce nothing.
        for (std::size_t i = 0; i < drawn_; ++i) out += "\x1b[F\x1b[K";
        drawn_ = 0;
        return out;
    }
    std::string draw_sequence() override {
        drawn_ = lines_.size();
        return common::encode_styled(joined(lines_));
    }
    void set_lines(std::vector<ui::Line> lines) { lines_ = std::move(lines); }

private:
    std::vector<ui::Line> lines_;
    // Rows now on the terminal, kept apart from lines_ because set_lines may already have stored a
    // box of another height when the old one is erased.
    std::size_t drawn_ = 0;
};

// How long a cancelled batch's threads get to leave, after their commands were
// killed; each waits for at most one request or tool step to notice.
constexpr double kStopWaitSeconds = 5.0;

// Waits up to `seconds` until every thread of `batch` has left; true when they did.
bool wait_for_threads(BatchState& batch, double seconds) {
    // The caller must not hold the batch's mutex. With no thread running the predicate is true at
    // once and nothing is waited for.
    std::unique_lock lock(batch.mutex);
    return batch.changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                  [&] { return batch.running_threads == 0; });
}

// Batches whose threads may still run: the busy workers of a timed-out batch,
// or a cancelled batch's that did not leave in time. The program's end cancels
// them, so none of their commands outlives it.
common::Guarded<std::vector<std::shared_ptr<BatchState>>>& lingering_batches() {
    return common::process_wide<std::vector<std::shared_ptr<BatchState>>, struct LingeringBatches>();
}

void end_lingering_batches() {
    std::vector<std::shared_ptr<BatchState>> batches;
    // Swapping the list out releases its guard before the waits below, which can take seconds.
    lingering_batches().with([&](std::vector<std::shared_ptr<BatchState>>& listed) { batches.swap(listed); });
    // Cancel the whole list first, then wait, so the batches wind down side by side rather than
    // one after another.
    for (const auto& batch : batches) batch->cancellation->cancel();
    for (const auto& batch : batches) wait_for_threads(*batch, kStopWaitSeconds);
}

void keep_lingering(std::shared_ptr<BatchState> batch) {
    static std::once_flag once;
    // The hook is registered once per process, when the first batch has to be kept.
    std::call_once(once, [] { common::at_program_end(end_lingering_batches); });
    lingering_batches().with([&](std::vector<std::shared_ptr<BatchState>>& listed) {
        // Drop batches whose threads have since left, so the list does not grow with every
        // time-out. The lock order here is list first, then batch; taking the list while holding a
        // batch's mutex could deadlock.
        std::erase_if(listed, [](const std::shared_ptr<BatchState>& gone) {
            std::lock_guard lock(gone->mutex);
            return gone->running_threads == 0;
        });
        listed.push_back(std::move(batch));
    });
}

// Counts the thread out of its batch when it leaves, however it leaves.
struct LeavingThread {
    BatchState& batch;
    ~LeavingThread() {
        {
            std::lock_guard lock(batch.mutex);
            --batch.running_threads;
        }
        batch.changed.notify_all();
    }
};

void run_worker_thread(std::shared_ptr<BatchState> batch, std::shared_ptr<const SwarmWorker> worker,
                       WorkerContext context) {
    // Declared before the cancellation scope and so destroyed after it: the thread is counted out
    // once that scope is gone. The batch parameter outlives both, which keeps the reference valid.
    const LeavingThread leaving{*batch};
    const common::CancellationScope scope(batch->cancellation);
    for (;;) {
        std::size_t position = 0;
        Json task;
        {
            std::lock_guard lock(batch->mutex);
            // Claiming happens under one lock, so no position goes to two threads. With 50 tasks
            // and 20 threads, the first 20 positions go out at once and whichever thread finishes
            // first takes position 20.
            if (batch->ended || batch->next >= batch->tasks.size()) return;
            position = batch->next++;
            // Copied so that the task can run without the lock.
            task = batch->tasks[position];
            batch->started_by[position] = worker->worker_id;
            batch->active.emplace_back(worker->worker_id, SwarmActiveTask{task_tool(task), task_description(task)});
        }
        const auto start = std::chrono::steady_clock::now();
        Json result;
        // An exception leaving a thread function would terminate the program, so whatever the task
        // throws becomes a failure record and the thread goes on to the next task.
        try {
            result = worker->execute_task(task, context);
        } catch (const std::exception& error) {
            result = worker->failure(common::member_or_null(task, "task_id"), error.what());
        } catch (...) {
            result = worker->failure(common::member_or_null(task, "task_id"), "The task was interrupted");
        }
        const double elapsed_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        bool last = false;
        {
            std::lock_guard lock(batch->mutex);
            auto& active = batch->active;
            // A worker serves one thread and that thread runs one task at a time, so its id finds
            // exactly the entry added above. It is removed even after the batch has ended.
            active.erase(std::remove_if(active.begin(), active.end(),
                                        [&](const auto& entry) { return entry.first == worker->worker_id; }),
                         active.end());
            // A batch that has ended keeps what it had: a late result is dropped.
            if (!batch->ended) {
                batch->slots[position] = std::move(result);
                batch->duration_ms[position] = elapsed_ms;
                ++batch->finished;
                last = batch->finished >= batch->tasks.size();
            }
        }
        // Only the last result wakes the batch early; the others wait for the next drawing.
        if (last) batch->changed.notify_all();
    }
}

}  // namespace

Swarm::Swarm(std::string swarm_type_, int num_workers_, SwarmServices services)
    : swarm_type(std::move(swarm_type_)), num_workers(num_workers_) {
    bind_services(std::move(services));
    // Only one type is accepted; anything else throws before settings are read or workers made.
    if (swarm_type != "swarm") throw std::invalid_argument("Unknown swarm type: " + swarm_type);
    const engine::Settings& settings = engine::settings();
    // In direct mode the user's key is not even looked up.
    const std::string key =
        swarm_api_key(settings, settings.USE_DIRECT_API ? std::nullopt : engine::get_ferrolt_api_key());
    make_workers(std::make_shared<const llm::ChatCompletionsClient>(settings.SWARM_BASE_URL, key));
}

std::string swarm_api_key(const engine::Settings& settings, const std::optional<std::string>& user_key) {
    // An empty key counts as missing. Direct mode without SWARM_API_KEY does not fall back to the
    // user's key: it ends in the placeholder or the error.
    const std::optional<std::string>& key = settings.USE_DIRECT_API ? settings.SWARM_API_KEY : user_key;
    if (key && !key->empty()) return *key;
    if (!settings.USE_SELF_HOSTED) throw std::runtime_error("Not authenticated. Run 'vantu login' first.");
    return engine::kSelfHostedPlaceholderKey;
}

Swarm::Swarm(int num_workers_, std::shared_ptr<const llm::ChatCompletionsClient> client, SwarmServices services)
    : num_workers(num_workers_) {
    bind_services(std::move(services));
    make_workers(client);
}

void Swarm::bind_services(SwarmServices services) {
    // Clock, gate and theme are kept as plain pointers, so whatever is handed in must outlive the
    // swarm. pause_ and theme_ may stay unset: the batch loop and palette() test for that
    // themselves.
    clock_ = services.clock ? services.clock : &common::system_clock();
    pause_ = std::move(services.pause);
    gate_ = services.gate ? services.gate : &ui::stdout_gate();
    is_terminal_ = services.is_terminal ? std::move(services.is_terminal) : ui::stdout_is_terminal;
    columns_ = services.columns ? std::move(services.columns) : [] { return ui::terminal_size().columns; };
    theme_ = services.theme;
}

void Swarm::make_workers(const std::shared_ptr<const llm::ChatCompletionsClient>& client) {
    // Ids run from 0 and match the index in the vector; the workers share one client.
    for (int i = 0; i < num_workers; ++i) workers.push_back(std::make_shared<const SwarmWorker>(i, "swarm", client));
}

const ui::Palette& Swarm::palette() const { return theme_ ? *theme_ : ui::palette(); }

void Swarm::print_lines(const std::vector<ui::Line>& lines) { gate_->write(joined(lines)); }

std::vector<ui::Line> Swarm::render_progress(int completed, int total, long long elapsed, long long spinner_frame,
                                             double t) {
    std::vector<SwarmActiveTask> active_items;
    std::shared_ptr<BatchState> batch;
    {
        // Only the pointer is taken under batch_lock_, and the active list is copied under the
        // batch's own mutex, so the two locks are not nested and drawing holds neither.
        std::lock_guard lock(batch_lock_);
        batch = current_batch_;
    }
    if (batch) {
        std::lock_guard lock(batch->mutex);
        for (const auto& entry : batch->active) active_items.push_back(entry.second);
    }
    return swarm::render_progress(completed, total, elapsed, spinner_frame, t, active_items, palette());
}

BatchRun Swarm::execute_parallel(const Json& tasks, double timeout, const WorkerContext& context) {
    auto batch = std::make_shared<BatchState>();
    // Anything but an array becomes an empty batch: no threads start, the loop ends on its first
    // pass and an empty results box is printed.
    batch->tasks = tasks.is_array() ? tasks : Json::array();
    const std::size_t total = batch->tasks.size();
    batch->slots.resize(total);
    batch->duration_ms.assign(total, 0.0);
    batch->started_by.assign(total, -1);
    {
        std::lock_guard lock(batch_lock_);
        current_batch_ = batch;
    }

    WorkerContext worker_context = context;
    // Replaces any batch_ended the caller set. The captured shared pointer keeps the flag readable
    // for a worker that outlasts this call.
    worker_context.batch_ended = [batch] { return batch->ended.load(); };
    std::vector<std::thread> threads;
    // Three tasks on 20 workers start 3 threads. A negative num_workers is raised to 0 first,
    // since converting it to size_t would give a huge count.
    const std::size_t thread_count = std::min<std::size_t>(total, static_cast<std::size_t>(std::max(0, num_workers)));
    // Set before the first thread starts: a quick one could otherwise count down from zero and
    // wrap around.
    batch->running_threads = thread_count;
    for (std::size_t i = 0; i < thread_count; ++i) {
        threads.emplace_back(run_worker_thread, batch, workers[i], worker_context);
    }

    const bool show_progress = total > 0 && is_terminal_();
    // Asked for once, so a terminal resized during the batch keeps the first width.
    const int width = columns_();
    ProgressOverlay overlay;
    bool attached = false;
    const double start = clock_->monotonic();
    long long spinner_frame = 0;
    bool timed_out = false;

    // Both ways out go through here. The gate holds a pointer to the local overlay, so it must be
    // detached before this function returns or throws.
    auto end_batch = [&] {
        batch->ended = true;
        batch->changed.notify_all();
        if (attached) gate_->detach(&overlay, /*erase=*/true);
        attached = false;
    };
    try {
        for (;;) {
            common::check_interrupt();
            std::size_t completed = 0;
            {
                std::lock_guard lock(batch->mutex);
                completed = batch->finished;
            }
            // Tested before the deadline, so a batch that completes just as time runs out counts
            // as complete.
            if (completed >= total) break;
            const double now = clock_->monotonic();
            if (now - start > timeout) {
                timed_out = true;
                break;
            }
            if (show_progress) {
                const double t = now - start;
                std::vector<ui::Line> lines = render_progress(static_cast<int>(completed), static_cast<int>(total),
                                                              static_cast<long long>(t), ++spinner_frame, t);
                // One terminal line per row, so the box can be erased line by line.
                if (width > 0)
                    for (ui::Line& line : lines) line = ui::crop_line(line, width);
                if (!attached) {
                    overlay.set_lines(std::move(lines));
                    gate_->attach(&overlay);
                    attached = true;
                } else {
                    // The erase goes by the rows drawn last, so a box that has grown or shrunk is
                    // still removed whole before the new one is drawn.
                    gate_->redraw(&overlay, [&] {
                        std::string bytes = overlay.erase_sequence();
                        overlay.set_lines(std::move(lines));
                        return bytes + overlay.draw_sequence();
                    });
                }
            }
            // A pause handed in runs its full length; the wait on the batch can end early with the
            // last result.
            if (pause_) {
                pause_(kRedrawInterval);
            } else {
                std::unique_lock lock(batch->mutex);
                batch->changed.wait_for(lock, std::chrono::duration<double>(kRedrawInterval),
                                        [&] { return batch->finished >= total; });
            }
        }
    } catch (...) {
        // Ctrl+C or a failure while drawing: the batch ends and its threads with
        // it, their commands killed, before the turn goes back to the user.
        end_batch();
        // Cancelled after the end flag is set, so the failures of killed commands are dropped
        // instead of being filed as results.
        batch->cancellation->cancel();
        if (wait_for_threads(*batch, kStopWaitSeconds)) {
            for (std::thread& thread : threads) thread.join();
        } else {
            // Joining could block without limit here, and destroying a thread that is neither
            // joined nor detached terminates the program.
            for (std::thread& thread : threads) thread.detach();
            keep_lingering(batch);
        }
        throw;
    }
    end_batch();
    // After a complete batch every thread finds the queue empty and ends at once;
    // after a time-out the busy ones finish their task unseen, until the program ends.
    for (std::thread& thread : threads) {
        if (timed_out) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    if (timed_out) keep_lingering(batch);
    const double elapsed = clock_->monotonic() - start;

    BatchRun run;
    run.timed_out = timed_out;
    {
        // Detached threads may still be working, so slots and started_by are read under the lock.
        std::lock_guard lock(batch->mutex);
        run.duration_ms = batch->duration_ms;
        for (std::size_t i = 0; i < total; ++i) {
            const Json& task = batch->tasks[i];
            const std::string key = id_text(common::member_or_null(task, "task_id"));
            if (batch->slots[i]) {
                run.finished[key] = *batch->slots[i];
                run.results[key] = *batch->slots[i];
                continue;
            }
            // Reached only after a time-out, for slots left empty. With the default 120 s, a task
            // claimed by worker 3 gets worker_id 3 and "Timed out after 120 s"; one still queued
            // gets -1.
            Json record = Json::object();
            record["task_id"] = common::member_or_null(task, "task_id");
            record["worker_id"] = batch->started_by[i];
            record["worker_type"] = "swarm";
            record["success"] = false;
            record["error"] = "Timed out after " + seconds_text(timeout) + " s";
            run.results[key] = std::move(record);
        }
    }
    {
        std::lock_guard lock(batch_lock_);
        // Another call on this swarm may have put its own batch here meanwhile; that one is left
        // in place.
        if (current_batch_ == batch) current_batch_.reset();
    }
    // The boxes use the finished results alone, so cut-off tasks count as pending here and as
    // timed out below, not as failed.
    if (timed_out) print_lines(render_timeout_box(static_cast<int>(total - run.finished.size()), palette()));
    print_lines(swarm::render_results(run.finished, batch->tasks, elapsed, palette()));
    return run;
}

}  // namespace vantu::swarm
