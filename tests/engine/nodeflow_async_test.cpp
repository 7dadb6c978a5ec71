/*
 * Tests the event loop, async nodes, batch nodes and flows by what happened and at what virtual
 * time. A fixture owns a fake clock and a loop driven by it; the node classes write their steps to
 * the fixture's event list, stamped with the clock, so a test tells overlapping from sequential
 * work by comparing strings. The nodes need their fixture pointer set before a step records
 * anything. Flows run copies of the wired nodes, so the counters and results read afterwards sit
 * behind shared pointers the copies have in common. Failures leave through loop.run, where the
 * tests catch them.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "engine/event_loop.hpp"
#include "engine/nodeflow.hpp"
#include "engine_test_support.hpp"

namespace vantu::engine {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;

// Every test runs on a loop whose pauses only advance a fake clock.
class AsyncTest : public ::testing::Test {
public:
    common::FakeClock clock;
    // Must stay below clock: members are constructed in declaration order, and the loop is built
    // on the clock.
    EventLoop loop{clock};
    std::vector<std::string> events;  // shared by the nodes below through a pointer

    // std::to_string prints six decimals, so 0.2 becomes "0.200000", and the tiny rounding errors
    // of summed pauses do not show up in the expected strings.
    void note(const std::string& event) { events.push_back(event + "@" + std::to_string(clock.monotonic())); }
};

// An exception_ptr cannot be read directly, so it is rethrown and caught to get at the message. It
// must not be null, as std::rethrow_exception requires.
std::string error_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    }
}

// ---- the event loop itself ------------------------------------------------------

Task<int> delayed(double seconds, int value, std::vector<int>* finished) {
    // Completion order goes into finished while the value goes back to the awaiting task, which
    // lets a test compare the two orders. The vector must outlive the task.
    co_await sleep_for(seconds);
    finished->push_back(value);
    co_return value;
}

TEST_F(AsyncTest, GatherKeepsInputOrderWhateverTheCompletionOrder) {
    std::vector<int> finished;
    // The coroutine reads its captures through the closure, so the closure is a named local that
    // lives until loop.run has returned.
    auto main = [&]() -> Task<std::vector<int>> {
        std::vector<Task<int>> tasks;
        tasks.push_back(delayed(0.3, 1, &finished));
        tasks.push_back(delayed(0.2, 2, &finished));
        tasks.push_back(delayed(0.1, 3, &finished));
        co_return co_await gather(std::move(tasks));
    };
    EXPECT_THAT(loop.run(main()), ElementsAre(1, 2, 3));
    EXPECT_THAT(finished, ElementsAre(3, 2, 1));
    // One after the other the pauses would add up to 0.6; overlapping, the longest one decides.
    EXPECT_DOUBLE_EQ(clock.monotonic(), 0.3);  // the three pauses overlapped
}

// Each inner task returns 1 without ever pausing, so the total equals n if no await is lost or run
// twice.
Task<int> count_up(int n) {
    int total = 0;
    for (int i = 0; i < n; ++i) total += co_await [](int v) -> Task<int> { co_return v; }(1);
    co_return total;
}

// If each finished await resumed its caller through a nested call, the depth would grow with the
// count; 200000 rounds would then be likely to exhaust the stack.
TEST_F(AsyncTest, LongChainsOfImmediateAwaitsDoNotGrowTheStack) { EXPECT_EQ(loop.run(count_up(200000)), 200000); }

// ---- nodes ------------------------------------------------------------------------

class Flaky : public AsyncNode {
public:
    // Has to be set before exec_async runs, which records through it without a check.
    AsyncTest* test = nullptr;
    int failures = 0;  // attempts that fail before one succeeds
    bool own_fallback = false;
    std::vector<std::string>* fallback_errors = nullptr;
    // Held by pointer so that a copy of the node counts into the same number as the original the
    // test looks at.
    std::shared_ptr<int> attempts = std::make_shared<int>(0);
    // Starts with a value on purpose: if it is empty after a run, post_async did run and received
    // nothing.
    std::shared_ptr<Value> exec_res_seen = std::make_shared<Value>(std::string("unset"));

    using AsyncNode::AsyncNode;
    Task<Value> exec_async(Value) override {
        // Attempts count from 0 and the counter is not reset between runs. With failures = 2,
        // attempts 0 and 1 throw and attempt 2 returns "result 2".
        const int n = (*attempts)++;
        test->note("attempt " + std::to_string(n));
        if (n < failures) throw std::runtime_error("failure " + std::to_string(n));
        co_return std::string("result " + std::to_string(n));
    }
    Task<Value> exec_fallback_async(Value p, std::exception_ptr e) override {
        // Recorded before the branch below, so the tests see the error whether this class answers
        // it or passes it to the base fallback.
        if (fallback_errors) fallback_errors->push_back(error_text(e));
        if (!own_fallback) co_return co_await AsyncNode::exec_fallback_async(std::move(p), e);
        co_return std::string("fallback");
    }
    Task<Action> post_async(SharedStore&, Value, Value e) override {
        *exec_res_seen = e;
        // The exec result is returned as the action so that a test can read it from loop.run. An
        // empty value has to be caught first, because any_cast on it would throw.
        if (!e.has_value()) co_return std::nullopt;
        co_return std::any_cast<std::string>(e);
    }
    NodePtr clone() const override { return shallow_copy(*this); }
};

Task<Action> ticker(AsyncTest* test, int ticks) {
    for (int i = 0; i < ticks; ++i) {
        // Pauses before it records, so the first tick is at 0.2 and not at 0.
        co_await sleep_for(0.2);
        test->note("tick");
    }
    co_return std::nullopt;
}

TEST_F(AsyncTest, NodeWithNoStepsReplacedGivesNothing) {
    AsyncNode node;
    SharedStore shared;
    // None of the default steps produces a value, so the action is nothing as well.
    EXPECT_EQ(loop.run(node.run_async(shared)), std::nullopt);
}

// Attempts start at 0, 0.5 and 1.0, and the ticks at 0.2, 0.4, 0.6 and 0.8 fall in between. If the
// retry pause held up the loop, the ticks would shift behind it.
TEST_F(AsyncTest, PausesBetweenAttemptsLeaveTheLoopToOthers) {
    auto node = std::make_shared<Flaky>(3, 0.5);
    node->test = this;
    node->failures = 2;
    SharedStore shared;
    auto main = [&]() -> Task<std::vector<Action>> {
        std::vector<Task<Action>> tasks;
        tasks.push_back(node->run_async(shared));
        tasks.push_back(ticker(this, 4));
        co_return co_await gather(std::move(tasks));
    };
    auto results = loop.run(main());
    EXPECT_EQ(results[0], "result 2");
    EXPECT_THAT(events, ElementsAre("attempt 0@0.000000", "tick@0.200000", "tick@0.400000", "attempt 1@0.500000",
                                    "tick@0.600000", "tick@0.800000", "attempt 2@1.000000"));
}

// With two attempts and failures = 100, attempts 0 and 1 both throw. The fallback must see
// "failure 1" once and never "failure 0", both when it returns a value and when the base version
// lets the error through.
TEST_F(AsyncTest, FallbackGetsTheLastFailureOnce) {
    for (bool own_fallback : {true, false}) {
        std::vector<std::string> fallback_errors;
        Flaky node(2);
        node.test = this;
        node.failures = 100;
        node.own_fallback = own_fallback;
        node.fallback_errors = &fallback_errors;
        SharedStore shared;
        if (own_fallback) {
            EXPECT_EQ(loop.run(node.run_async(shared)), "fallback");
        } else {
            try {
                loop.run(node.run_async(shared));
                // ADD_FAILURE does not leave the test, so the check of the recorded errors below
                // still runs.
                ADD_FAILURE() << "expected the second failure";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "failure 1");
            }
        }
        EXPECT_THAT(fallback_errors, ElementsAre("failure 1"));
    }
}

TEST_F(AsyncTest, ZeroAttemptsGivePostNothing) {
    Flaky node(0);
    node.test = this;
    SharedStore shared;
    loop.run(node.run_async(shared));
    EXPECT_EQ(*node.attempts, 0);
    // The field began as "unset", so being empty shows that post_async ran and was handed nothing.
    EXPECT_FALSE(node.exec_res_seen->has_value());
}

TEST_F(AsyncTest, PlainRunOfAnAsyncNodeFails) {
    // The fixture pointer stays null here, because the run has to be refused before a step could
    // use it.
    Flaky node;
    SharedStore shared;
    try {
        node.run(shared);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Use run_async.");
    }
    // A plain flow cannot await its nodes, so an async node inside it must fail in the same way.
    Flow plain(std::make_shared<Flaky>());
    EXPECT_THROW(plain.run(shared), std::runtime_error);
}

TEST_F(AsyncTest, RunAsyncWithSuccessorsWarnsAndRunsOnlyThatNode) {
    auto a = std::make_shared<Flaky>();
    a->test = this;
    auto b = std::make_shared<Flaky>();
    // b is not expected to run, but with the pointer set a wrong run would show up as a counted
    // attempt instead of a crash.
    b->test = this;
    a >> b;
    LogCapture warnings("vantu.nodeflow");
    SharedStore shared;
    EXPECT_EQ(loop.run(a->run_async(shared)), "result 0");
    EXPECT_EQ(*b->attempts, 0);
    EXPECT_THAT(warnings.lines(), ElementsAre("Node won't run successors. Use AsyncFlow."));
}

// ---- batch nodes --------------------------------------------------------------------

// exec_async(item): item is {"name", "delay", "fail_until"}; fails while its own
// attempt number is below fail_until.
template <class Base>
class ItemNode : public Base {
public:
    AsyncTest* test = nullptr;
    // False makes prep_async return an empty Value, which is a different case from the empty JSON
    // array that items holds by default.
    bool give_items = true;
    Params items = Params::array();
    std::shared_ptr<int> fallbacks = std::make_shared<int>(0);
    std::shared_ptr<Value> result = std::make_shared<Value>();

    // Zero pause between attempts, so the recorded times come from the items' delays alone.
    explicit ItemNode(int max_retries = 1) : Base(max_retries, 0) {}
    Task<Value> prep_async(SharedStore&) override {
        if (!give_items) co_return Value{};
        co_return Value(items);
    }
    // The base class hands over one element of the items array, still as JSON. The attempt number
    // is taken before the pause and "end" is recorded before the failure check, so a failing item
    // leaves a start and an end for each attempt too.
    Task<Value> exec_async(Value v) override {
        const Params item = std::any_cast<Params>(v);
        const std::string name = item["name"];
        // Attempts are counted by item name and not through the node's retry field, which parallel
        // items share. Two items with the same name would share a counter.
        std::shared_ptr<int> counter = attempts_of(name);
        const int attempt = (*counter)++;
        test->note("start " + name);
        co_await sleep_for(item.value("delay", 0.0));
        test->note("end " + name);
        // Compares the number this attempt got: with fail_until 1, attempt 0 throws and attempt 1
        // passes.
        if (attempt < item.value("fail_until", 0)) throw std::runtime_error("failed " + name);
        co_return name;
    }
    Task<Value> exec_fallback_async(Value, std::exception_ptr e) override {
        ++*fallbacks;
        std::rethrow_exception(e);
        // Not reached, but the keyword makes this function a coroutine, so the error above is
        // thrown when the task is awaited and not at the call itself.
        co_return Value{};
    }
    Task<Action> post_async(SharedStore&, Value, Value e) override {
        *result = e;
        co_return "posted";
    }
    NodePtr clone() const override { return shallow_copy(*this); }

private:
    // The map itself is behind a pointer, so copies of the node go on counting from the same
    // numbers.
    std::shared_ptr<std::map<std::string, std::shared_ptr<int>>> attempts_ =
        std::make_shared<std::map<std::string, std::shared_ptr<int>>>();
    std::shared_ptr<int> attempts_of(const std::string& name) {
        // Indexing adds a null pointer for a new name, which the next line replaces with a counter
        // at 0.
        auto& slot = (*attempts_)[name];
        if (!slot) slot = std::make_shared<int>(0);
        return slot;
    }
};

// Both casts throw if the value is not a list or an entry is not a std::string, so a result of the
// wrong type fails the test.
std::vector<std::string> names(const Value& results) {
    std::vector<std::string> out;
    for (const auto& v : std::any_cast<ValueList>(results)) out.push_back(std::any_cast<std::string>(v));
    return out;
}

// The items end in the order c, b, a, yet the results are placed by item position. The starts all
// carry time 0, which shows that none waited for another.
TEST_F(AsyncTest, ParallelBatchKeepsItemOrderWhenCompletionIsReversed) {
    ItemNode<AsyncParallelBatchNode> node;
    node.test = this;
    node.items = Params::parse(R"([{"name":"a","delay":0.3},{"name":"b","delay":0.2},{"name":"c","delay":0.1}])");
    SharedStore shared;
    EXPECT_EQ(loop.run(node.run_async(shared)), "posted");
    EXPECT_THAT(names(*node.result), ElementsAre("a", "b", "c"));
    EXPECT_THAT(events, ElementsAre("start a@0.000000", "start b@0.000000", "start c@0.000000", "end c@0.100000",
                                    "end b@0.200000", "end a@0.300000"));
}

TEST_F(AsyncTest, ParallelBatchOverNoItemsGivesAnEmptyList) {
    ItemNode<AsyncParallelBatchNode> node;
    node.test = this;
    SharedStore shared;
    loop.run(node.run_async(shared));
    // The cast would throw on an empty Value, so this also proves that post_async got a real list.
    EXPECT_TRUE(std::any_cast<ValueList>(*node.result).empty());
}

TEST_F(AsyncTest, ParallelExecutionsCountTheirOwnAttempts) {
    // "a" fails at once and starts its second (last) attempt, so the node's
    // cur_retry reads 1 when "b" fails its first attempt: "b" must still retry.
    ItemNode<AsyncParallelBatchNode> node(2);
    node.test = this;
    node.items = Params::parse(R"([{"name":"a","delay":0,"fail_until":1},{"name":"b","delay":0.1,"fail_until":1}])");
    SharedStore shared;
    loop.run(node.run_async(shared));
    EXPECT_THAT(names(*node.result), ElementsAre("a", "b"));
    // "a" passes on its second attempt at once, "b" fails at 0.1 and passes at 0.2. Had "b" gone
    // by the shared retry field, it would have taken its first attempt for the last and entered
    // the fallback.
    EXPECT_EQ(*node.fallbacks, 0);
}

TEST_F(AsyncTest, SequentialBatchRunsOneItemAfterTheOther) {
    ItemNode<AsyncBatchNode> node;
    node.test = this;
    node.items = Params::parse(R"([{"name":"a","delay":0.2},{"name":"b","delay":0.1}])");
    SharedStore shared;
    loop.run(node.run_async(shared));
    EXPECT_THAT(names(*node.result), ElementsAre("a", "b"));
    // b starts at 0.2, when a has ended, and its own 0.1 takes it to 0.3.
    EXPECT_THAT(events, ElementsAre("start a@0.000000", "end a@0.200000", "start b@0.200000", "end b@0.300000"));
}

// An empty Value from prep_async is refused by both async batch nodes. The plain BatchNode
// differs: it treats the same value as an empty list.
TEST_F(AsyncTest, BatchNodesWithoutItemsAreATypeError) {
    ItemNode<AsyncBatchNode> sequential;
    sequential.give_items = false;
    ItemNode<AsyncParallelBatchNode> parallel;
    parallel.give_items = false;
    SharedStore shared;
    EXPECT_THROW(loop.run(sequential.run_async(shared)), std::invalid_argument);
    EXPECT_THROW(loop.run(parallel.run_async(shared)), std::invalid_argument);
}

TEST_F(AsyncTest, FirstParallelFailureIsRaisedAtOnceAndTheOthersGoOn) {
    auto node = std::make_shared<ItemNode<AsyncParallelBatchNode>>();
    node->test = this;
    node->items = Params::parse(
        R"([{"name":"slow","delay":0.5},{"name":"bad","delay":0.1,"fail_until":1},{"name":"worse","delay":0.2,"fail_until":1}])");
    SharedStore shared;
    // The catch notes the time at which the error arrives: 0.1, when "bad" fails, and not 0.5,
    // when the last item ends. "worse" fails at 0.2 with nobody waiting for it, and that second
    // error must not surface.
    auto main = [&]() -> Task<std::string> {
        std::string caught;
        try {
            co_await node->run_async(shared);
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) + "@" + std::to_string(clock.monotonic());
        }
        node.reset();  // the running executions keep their node alive
        // Keeps the loop running from 0.1 to 1.1, past the end of "slow" at 0.5. Without it the
        // main task would finish first and the later events would be missing.
        co_await sleep_for(1.0);
        co_return caught;
    };
    EXPECT_EQ(loop.run(main()), "failed bad@0.100000");
    EXPECT_THAT(events, ElementsAre("start slow@0.000000", "start bad@0.000000", "start worse@0.000000",
                                    "end bad@0.100000", "end worse@0.200000", "end slow@0.500000"));
}

// The loop stops when its main task ends, here at 0.1 by an exception. "slow" would need until 5,
// so its "end" never appears.
TEST_F(AsyncTest, LoopRunEndsWithExecutionsStillInFlightDropped) {
    auto node = std::make_shared<ItemNode<AsyncParallelBatchNode>>();
    node->test = this;
    node->items = Params::parse(R"([{"name":"slow","delay":5},{"name":"bad","delay":0.1,"fail_until":1}])");
    SharedStore shared;
    EXPECT_THROW(loop.run(node->run_async(shared)), std::runtime_error);
    EXPECT_THAT(events, ElementsAre("start slow@0.000000", "start bad@0.000000", "end bad@0.100000"));
    // A weak pointer does not keep the node alive, so after the reset below it expires only if no
    // coroutine frame still holds the node.
    std::weak_ptr<BaseNode> watch = node;
    node.reset();
    EXPECT_TRUE(watch.expired());  // the dropped execution released the node
}

// ---- flows ---------------------------------------------------------------------------

class PlainStep : public Node {
public:
    AsyncTest* test = nullptr;
    std::string name;
    Action action;
    Action post(SharedStore&, const Value&, const Value&) override {
        test->note("plain " + name);
        return action;
    }
    NodePtr clone() const override { return shallow_copy(*this); }
};

// An async node whose work is all in post_async: it records the parameters it ran with, then a
// start and an end around its delay. Overlapping runs of a flow thus show up as interleaved
// events.
class AsyncStep : public AsyncNode {
public:
    AsyncTest* test = nullptr;
    std::string name;
    Action action;
    double delay = 0;
    // Shared by all copies, so the runs of a batch flow end up in one list that can be read from
    // the wired node.
    std::shared_ptr<std::vector<Params>> params_seen = std::make_shared<std::vector<Params>>();
    Task<Action> post_async(SharedStore&, Value, Value) override {
        params_seen->push_back(*params);
        // Built before the pause from this run's own parameters: {"n":1} on a node named "run"
        // gives "run 1", and without "n" it is just "run".
        const std::string who = name + (params->contains("n") ? " " + params->at("n").dump() : "");
        test->note("start " + who);
        co_await sleep_for(delay);
        test->note("end " + who);
        co_return action;
    }
    NodePtr clone() const override { return shallow_copy(*this); }
};

// Works for a T with a default constructor and public test, name and action members, such as
// PlainStep and AsyncStep.
template <class T>
std::shared_ptr<T> step(AsyncTest* test, const std::string& name, Action action = std::nullopt) {
    auto node = std::make_shared<T>();
    node->test = test;
    node->name = name;
    node->action = std::move(action);
    return node;
}

TEST_F(AsyncTest, FlowRunsPlainNodesDirectlyAndAwaitsAsyncOnes) {
    auto plain = step<PlainStep>(this, "p");
    auto async_node = step<AsyncStep>(this, "a", "from async");
    async_node->delay = 0.5;
    plain >> async_node;
    AsyncFlow flow(plain);
    SharedStore shared;
    // The flow returns the action of the last node it ran, which here has no successor.
    EXPECT_EQ(loop.run(flow.run_async(shared)), "from async");
    EXPECT_THAT(events, ElementsAre("plain p@0.000000", "start a@0.000000", "end a@0.500000"));
}

TEST_F(AsyncTest, FlowWithoutStartGivesNothing) {
    AsyncFlow flow;
    SharedStore shared;
    EXPECT_EQ(loop.run(flow.run_async(shared)), std::nullopt);
}

// No event loop takes part. Unlike AsyncNode::run, which throws, run on an AsyncFlow works as long
// as the nodes it meets are plain.
TEST_F(AsyncTest, PlainRunOfAnAsyncFlowOfPlainNodesIsAPlainFlowRun) {
    auto a = step<PlainStep>(this, "a");
    auto b = step<PlainStep>(this, "b", "last");
    a >> b;
    AsyncFlow flow(a);
    SharedStore shared;
    EXPECT_EQ(flow.run(shared), "last");
    EXPECT_THAT(events, ElementsAre("plain a@0.000000", "plain b@0.000000"));
}

// A batch flow over either async base that offers its sets through prep_async and keeps what
// post_async was given, so that tests can look at the prep and exec values.
template <class Base>
class SetsFlow : public Base {
public:
    bool give_sets = false;
    Params sets = Params::array();
    std::shared_ptr<std::vector<std::pair<Value, Value>>> posts =
        std::make_shared<std::vector<std::pair<Value, Value>>>();
    AsyncTest* test = nullptr;

    using Base::Base;
    Task<Value> prep_async(SharedStore&) override {
        if (!give_sets) co_return Value{};
        co_return Value(sets);
    }
    Task<Action> post_async(SharedStore&, Value p, Value e) override {
        // The fixture pointer is optional here, unlike in the nodes above; without it only the
        // posts are kept.
        if (test) test->note("post");
        posts->emplace_back(p, e);
        co_return std::nullopt;
    }
    NodePtr clone() const override { return shallow_copy(*this); }
};

TEST_F(AsyncTest, BatchFlowsWithoutPrepRunNothingAndPostAnEmptyList) {
    // A generic lambda, because the two flows are different types. It returns nothing, as
    // ASSERT_EQ needs, and that assertion guards the at(0) calls below it.
    auto check = [&](auto& flow, const std::shared_ptr<AsyncStep>& node) {
        SharedStore shared;
        EXPECT_EQ(loop.run(flow.run_async(shared)), std::nullopt);
        EXPECT_TRUE(node->params_seen->empty());
        ASSERT_EQ(flow.posts->size(), 1u);
        // prep_async gave an empty Value, so the list seen here was put in its place by the flow.
        // The exec value stays empty.
        EXPECT_TRUE(std::any_cast<ValueList>(flow.posts->at(0).first).empty());
        EXPECT_FALSE(flow.posts->at(0).second.has_value());
    };
    auto n1 = step<AsyncStep>(this, "x");
    SetsFlow<AsyncBatchFlow> sequential(n1);
    check(sequential, n1);
    auto n2 = step<AsyncStep>(this, "x");
    SetsFlow<AsyncParallelBatchFlow> parallel(n2);
    check(parallel, n2);
}

// The three runs start at 0 and end together at 0.1, and the post comes once after them. Every run
// sees the flow's own "base" entry merged with its set.
TEST_F(AsyncTest, ParallelBatchFlowHasEveryRunInFlightAndPostsAfterTheLast) {
    auto node = step<AsyncStep>(this, "run");
    node->delay = 0.1;
    SetsFlow<AsyncParallelBatchFlow> flow(node);
    flow.test = this;
    flow.give_sets = true;
    flow.sets = Params::parse(R"([{"n":1},{"n":2},{"n":3}])");
    (*flow.params)["base"] = true;
    SharedStore shared;
    loop.run(flow.run_async(shared));
    EXPECT_THAT(events, ElementsAre("start run 1@0.000000", "start run 2@0.000000", "start run 3@0.000000",
                                    "end run 1@0.100000", "end run 2@0.100000", "end run 3@0.100000", "post@0.100000"));
    // The order is that of the starts, since AsyncStep stores its parameters before it pauses.
    EXPECT_THAT(*node->params_seen, ElementsAre(Params({{"base", true}, {"n", 1}}), Params({{"base", true}, {"n", 2}}),
                                                Params({{"base", true}, {"n", 3}})));
}

TEST_F(AsyncTest, SequentialBatchFlowRunsOneSetAfterTheOther) {
    auto node = step<AsyncStep>(this, "run");
    node->delay = 0.1;
    SetsFlow<AsyncBatchFlow> flow(node);
    flow.give_sets = true;
    flow.sets = Params::parse(R"([{"n":1},{"n":2}])");
    SharedStore shared;
    loop.run(flow.run_async(shared));
    EXPECT_THAT(events, ElementsAre("start run 1@0.000000", "end run 1@0.100000", "start run 2@0.100000",
                                    "end run 2@0.200000"));
}

TEST_F(AsyncTest, ParameterSetThatIsNoMappingFails) {
    // Sequentially the earlier run has happened; in parallel no run starts.
    auto n1 = step<AsyncStep>(this, "seq");
    SetsFlow<AsyncBatchFlow> sequential(n1);
    sequential.give_sets = true;
    sequential.sets = Params::parse(R"([{"n":1}, "oops"])");
    auto n2 = step<AsyncStep>(this, "par");
    SetsFlow<AsyncParallelBatchFlow> parallel(n2);
    parallel.give_sets = true;
    parallel.sets = sequential.sets;
    SharedStore shared;
    EXPECT_THROW(loop.run(sequential.run_async(shared)), std::invalid_argument);
    EXPECT_THROW(loop.run(parallel.run_async(shared)), std::invalid_argument);
    EXPECT_EQ(n1->params_seen->size(), 1u);
    EXPECT_TRUE(n2->params_seen->empty());
    // The error leaves the flow before its post, even though the sequential one had completed a
    // run.
    EXPECT_TRUE(sequential.posts->empty());
    EXPECT_TRUE(parallel.posts->empty());
}

}  // namespace
}  // namespace vantu::engine
