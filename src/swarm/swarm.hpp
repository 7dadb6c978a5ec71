#pragma once
// The worker swarm: up to `num_workers` workers sharing one chat client, and the
// batch run that spreads a list of tasks over them while a progress box is
// redrawn on the terminal, then prints the results box.
//
// Every batch has its own queue, result slots (one per task position) and end
// flag: a thread serves one batch only, and a result that arrives after its batch
// ended (time-out or Ctrl+C) is dropped, never seen by a later batch. Ctrl+C
// stops the batch's threads where they stand, killing their commands' process
// groups; after a time-out the busy threads finish their task unseen, and the
// program's end stops them the same way.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A batch run holds its results as JSON values.
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/json_text.hpp"
#include "swarm/swarm_display.hpp"
#include "swarm/swarm_worker.hpp"

namespace vantu::ui {
class OutputGate;
struct Palette;
}
namespace vantu::engine {
struct Settings;
}

namespace vantu::swarm {

inline constexpr int kDefaultNumWorkers = 20;
inline constexpr double kDefaultTimeout = 120.0;  // seconds
inline constexpr double kRedrawInterval = 0.1;    // seconds

// What a batch gives back.
struct BatchRun {
    // Task id -> result record, in the order of the tasks. A task cut off by the
    // time-out has a failure record (worker_id -1 when it never started).
    Json results = Json::object();
    // Only the tasks that finished: what the boxes show.
    Json finished = Json::object();
    // Milliseconds each task ran, by task position; 0 for one that did not finish.
    std::vector<double> duration_ms;
    bool timed_out = false;
};

struct BatchState;

// The swarm's collaborators, handed in where it is made. A member left unset is
// the real one: the system clock, standard output's gate, the terminal's answer
// and width, the process palette.
struct SwarmServices {
    // Where time comes from; the batch's deadline and the boxes' clock read it.
    common::Clock* clock = nullptr;
    // Waits between two drawings. Unset, it waits on the batch itself and wakes
    // early when the last result arrives, so a batch's end costs no poll period.
    std::function<void(double seconds)> pause;
    // Where the boxes go, whether the progress box is drawn (a terminal), its width.
    ui::OutputGate* gate = nullptr;
    std::function<bool()> is_terminal;
    std::function<int()> columns;
    const ui::Palette* theme = nullptr;
};

class Swarm {
public:
    // Reads the settings once: the key (SWARM_API_KEY in direct mode, else the
    // user's key; none is refused outside self-hosted mode) and SWARM_BASE_URL.
    explicit Swarm(std::string swarm_type, int num_workers = kDefaultNumWorkers, SwarmServices services = {});
    // A swarm on a given client, for programs and tests that bring their own.
    Swarm(int num_workers, std::shared_ptr<const llm::ChatCompletionsClient> client, SwarmServices services = {});

    std::string swarm_type = "swarm";
    int num_workers;
    std::vector<std::shared_ptr<const SwarmWorker>> workers;

    // Runs `tasks` (validated objects with unique task ids). A Ctrl+C on the
    // calling thread ends the batch, erases the box, kills the commands its
    // workers run, waits (a few seconds at most) for its threads to leave and
    // throws UserInterrupt.
    BatchRun execute_parallel(const Json& tasks, double timeout = kDefaultTimeout, const WorkerContext& context = {});

private:
    void bind_services(SwarmServices services);
    void make_workers(const std::shared_ptr<const llm::ChatCompletionsClient>& client);
    const ui::Palette& palette() const;
    void print_lines(const std::vector<ui::Line>& lines);
    // The progress box with the running batch's busy workers.
    std::vector<ui::Line> render_progress(int completed, int total, long long elapsed, long long spinner_frame,
                                          double t);

    common::Clock* clock_ = nullptr;
    std::function<void(double seconds)> pause_;
    ui::OutputGate* gate_ = nullptr;
    std::function<bool()> is_terminal_;
    std::function<int()> columns_;
    const ui::Palette* theme_ = nullptr;  // the process palette, asked for at each drawing, when unset

    std::mutex batch_lock_;
    std::shared_ptr<BatchState> current_batch_;
};

// The key the swarm's client sends: SWARM_API_KEY in direct mode (the maker's key
// never goes to the user's endpoint), else the user's key; without one the
// self-hosted placeholder, or "Not authenticated. Run 'vantu login' first."
// outside self-hosted mode.
std::string swarm_api_key(const engine::Settings& settings, const std::optional<std::string>& user_key);

}  // namespace vantu::swarm
