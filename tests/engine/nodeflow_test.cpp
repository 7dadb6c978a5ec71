/*
 * Tests the plain node and flow classes: wiring, retries, choice of the next node, parameters and
 * batches. Steps are scripted through std::function members, which a flow's copies of a node carry
 * along. A node runs prep, then exec with its attempts and fallback, then post, whose action picks
 * the successor. What happened is collected in captured locals, in the shared store or behind
 * shared pointers, because a plain field written during a flow run lands on the copy. Tests with
 * pauses between attempts set a fake clock before running, and log capture checks the warnings.
 */
#include "engine/nodeflow.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/interrupt.hpp"
#include "engine_test_support.hpp"

namespace vantu::engine {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;

// A node whose steps are given as functions; copies share the functions.
class ScriptedNode : public Node {
public:
    std::string name;
    std::function<Value(SharedStore&)> on_prep;
    // Receives the node that is really running. Inside a flow that is a copy, so a function that
    // needs cur_retry or params must read them from this argument and not from the node it was
    // assigned to.
    std::function<Value(ScriptedNode&, const Value&)> on_exec;
    std::function<Value(const Value&, std::exception_ptr)> on_fallback;
    std::function<Action(ScriptedNode&, SharedStore&, const Value&, const Value&)> on_post;
    int visit_field = 0;  // a field a visit may assign

    explicit ScriptedNode(std::string n, int max_retries = 1, double wait = 0)
        : Node(max_retries, wait), name(std::move(n)) {}

    // Calling an empty std::function would throw, so a step that was not scripted gives the same
    // nothing as a default one.
    Value prep(SharedStore& shared) override { return on_prep ? on_prep(shared) : Value{}; }
    Value exec(const Value& p) override { return on_exec ? on_exec(*this, p) : Value{}; }
    Value exec_fallback(const Value& p, std::exception_ptr e) override {
        // Without a script the base version decides, and it raises the error again, as the retry
        // tests rely on.
        return on_fallback ? on_fallback(p, e) : Node::exec_fallback(p, e);
    }
    Action post(SharedStore& shared, const Value& p, const Value& e) override {
        return on_post ? on_post(*this, shared, p, e) : std::nullopt;
    }
    // A further subclass must override this again, since shallow_copy is given a ScriptedNode
    // here. The test with Forgetful shows that a missing override is refused.
    NodePtr clone() const override { return shallow_copy(*this); }
};

// Appends its name to shared["trace"] and returns a fixed action.
std::shared_ptr<ScriptedNode> tracer(const std::string& name, Action action = std::nullopt) {
    auto node = std::make_shared<ScriptedNode>(name);
    // The action is captured by value, because the function is called long after tracer has
    // returned.
    node->on_post = [action](ScriptedNode& self, SharedStore& shared, const Value&, const Value&) {
        // The list is created by the first tracer that runs; creating it again would wipe the
        // names of earlier nodes.
        if (!shared.contains("trace")) shared.set("trace", std::vector<std::string>{});
        shared.get<std::vector<std::string>>("trace").push_back(self.name);
        return action;
    };
    return node;
}

std::vector<std::string> trace_of(SharedStore& shared) {
    // find gives a null pointer when the key is absent, which means that no tracer ran, and this
    // is reported as an empty list.
    auto* t = shared.find<std::vector<std::string>>("trace");
    return t ? *t : std::vector<std::string>{};
}

// Rethrows to reach the message, so the pointer must hold an exception.
std::string error_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    }
}

// ---- wiring --------------------------------------------------------------------

TEST(Wiring, ShiftWiresDefaultAndChains) {
    auto a = tracer("a"), b = tracer("b"), c = tracer("c");
    // Groups from the left: a >> b returns b, which is then wired to c. The whole expression
    // therefore yields the last node.
    auto returned = a >> b >> c;
    EXPECT_EQ(returned, c);
    EXPECT_EQ(a->successors->find("default"), b);
    EXPECT_EQ(b->successors->find("default"), c);
    EXPECT_TRUE(c->successors->empty());
}

TEST(Wiring, ConditionalTransitionWiresTheAction) {
    auto a = tracer("a"), b = tracer("b");
    // Minus binds tighter than the shift, so the parentheses are there for the reader only.
    auto returned = (a - "x") >> b;
    EXPECT_EQ(returned, b);
    EXPECT_EQ(a->successors->find("x"), b);
    EXPECT_FALSE(a->successors->contains("default"));
}

TEST(Wiring, OverwritingWarnsAndKeepsThePlace) {
    auto a = tracer("a"), b = tracer("b"), c = tracer("c"), d = tracer("d");
    LogCapture warnings("vantu.nodeflow");
    (a - "x") >> b;
    (a - "y") >> c;
    (a - "x") >> d;
    EXPECT_THAT(warnings.lines(), ElementsAre("Overwriting successor for action 'x'"));
    EXPECT_EQ(a->successors->find("x"), d);
    // "x" now leads to d but still comes before "y". The order matters because the warning about
    // an unknown action lists the names in it.
    EXPECT_THAT(a->successors->actions(), ElementsAre("x", "y"));
}

// Forgetful inherits a clone that copies only the ScriptedNode part. The flow must throw when it
// needs the copy, and not go on with a node that has lost its own type.
TEST(Wiring, NodeTypeWithoutItsOwnCloneIsRefused) {
    struct Forgetful : ScriptedNode {
        Forgetful() : ScriptedNode("forgetful") {}
    };
    Flow flow(std::make_shared<Forgetful>());
    SharedStore shared;
    EXPECT_THROW(flow.run(shared), std::logic_error);
}

// ---- attempts with retry ------------------------------------------------------

TEST(Retries, AlwaysFailingExecPausesBetweenAttemptsOnlyAndRaisesTheLastError) {
    common::FakeClock clock;
    auto node = std::make_shared<ScriptedNode>("n", 3, 0.5);
    // Takes the place of the real clock, so the pauses are recorded in clock.sleeps and the test
    // does not wait.
    node->clock = &clock;
    std::vector<int> attempts;
    node->on_exec = [&](ScriptedNode& self, const Value&) -> Value {
        attempts.push_back(*self.cur_retry);
        throw std::runtime_error("fail " + std::to_string(*self.cur_retry));
    };
    SharedStore shared;
    try {
        node->run(shared);
        FAIL() << "expected the last error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "fail 2");
    }
    EXPECT_THAT(attempts, ElementsAre(0, 1, 2));
    // Three attempts have two gaps. A third entry would mean a useless pause after the last
    // failure.
    EXPECT_THAT(clock.sleeps, ElementsAre(0.5, 0.5));
    // run works on the node itself and not on a copy, so the number of the last attempt can still
    // be read here.
    EXPECT_EQ(node->cur_retry, 2);
}

// Attempts 0 and 1 fail without a trace in the fallback, which is called once with "fail 2". Its
// return value then takes the place of the exec result in post.
TEST(Retries, FallbackReceivesOnlyTheLastErrorAndItsValueReachesPost) {
    common::FakeClock clock;
    auto node = std::make_shared<ScriptedNode>("n", 3, 0.5);
    node->clock = &clock;
    node->on_exec = [](ScriptedNode& self, const Value&) -> Value {
        throw std::runtime_error("fail " + std::to_string(*self.cur_retry));
    };
    std::vector<std::string> seen;
    node->on_fallback = [&](const Value&, std::exception_ptr e) -> Value {
        seen.push_back(error_text(e));
        return std::string("fallback");
    };
    node->on_post = [](ScriptedNode&, SharedStore&, const Value&, const Value& e) -> Action {
        return std::any_cast<std::string>(e);
    };
    SharedStore shared;
    EXPECT_EQ(node->run(shared), "fallback");
    EXPECT_THAT(seen, ElementsAre("fail 2"));
}

TEST(Retries, DefaultsMakeOneAttemptWithoutPause) {
    common::FakeClock clock;
    auto node = std::make_shared<ScriptedNode>("n");
    node->clock = &clock;
    int calls = 0;
    node->on_exec = [&](ScriptedNode&, const Value&) -> Value {
        ++calls;
        throw std::invalid_argument("bad");
    };
    SharedStore shared;
    EXPECT_THROW(node->run(shared), std::invalid_argument);
    EXPECT_EQ(calls, 1);
    // With a single attempt there is no gap to wait in, so not even a pause of zero length may be
    // recorded.
    EXPECT_TRUE(clock.sleeps.empty());
}

// Attempts belong to Node. A class built directly on BaseNode calls exec once and lets the error
// out.
TEST(Retries, NodeOutsideTheRetryingClassRunsExecOnce) {
    struct Plain : BaseNode {
        int* calls;
        explicit Plain(int* c) : calls(c) {}
        Value exec(const Value&) override {
            ++*calls;
            throw std::runtime_error("plain");
        }
        NodePtr clone() const override { return shallow_copy(*this); }
    };
    int calls = 0;
    Plain node(&calls);
    SharedStore shared;
    EXPECT_THROW(node.run(shared), std::runtime_error);
    EXPECT_EQ(calls, 1);
}

TEST(Retries, SecondAttemptResultReachesPost) {
    auto node = std::make_shared<ScriptedNode>("n", 2);
    node->on_exec = [](ScriptedNode& self, const Value&) -> Value {
        // Fails on attempt 0 only, so the value that post turns into the action can only come from
        // attempt 1.
        if (*self.cur_retry == 0) throw std::runtime_error("first");
        return std::string("second");
    };
    node->on_post = [](ScriptedNode&, SharedStore&, const Value&, const Value& e) -> Action {
        return std::any_cast<std::string>(e);
    };
    SharedStore shared;
    EXPECT_EQ(node->run(shared), "second");
}

TEST(Retries, ZeroAttemptsGivePostNothing) {
    auto node = std::make_shared<ScriptedNode>("n", 0);
    int calls = 0;
    // Would give a number if it were called, so an empty value in post confirms the count of 0.
    node->on_exec = [&](ScriptedNode&, const Value&) -> Value { return ++calls; };
    bool exec_res_empty = false;
    node->on_post = [&](ScriptedNode&, SharedStore&, const Value&, const Value& e) -> Action {
        exec_res_empty = !e.has_value();
        return std::nullopt;
    };
    SharedStore shared;
    node->run(shared);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(exec_res_empty);
    // The field is set by an attempt, so without attempts it remains empty, and reading it through
    // * would not be valid.
    EXPECT_FALSE(node->cur_retry.has_value());
}

// An interrupt is not a failure to be retried: despite three attempts there is one call, no pause
// and no fallback. A broader catch around exec would break this.
TEST(Retries, UserInterruptPassesAtOnce) {
    common::FakeClock clock;
    auto node = std::make_shared<ScriptedNode>("n", 3, 1.0);
    node->clock = &clock;
    int calls = 0;
    bool fallback_called = false;
    node->on_exec = [&](ScriptedNode&, const Value&) -> Value {
        ++calls;
        throw common::UserInterrupt{};
    };
    node->on_fallback = [&](const Value&, std::exception_ptr) -> Value {
        fallback_called = true;
        return {};
    };
    SharedStore shared;
    EXPECT_THROW(node->run(shared), common::UserInterrupt);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_FALSE(fallback_called);
}

// ---- running nodes and flows --------------------------------------------------

TEST(Run, NodeWithSuccessorsWarnsAndRunsAlone) {
    auto a = tracer("a", "go"), b = tracer("b");
    a >> b;
    LogCapture warnings("vantu.nodeflow");
    SharedStore shared;
    EXPECT_EQ(a->run(shared), "go");
    // b is wired but missing from the trace: run on a single node warns and stops after it.
    EXPECT_THAT(trace_of(shared), ElementsAre("a"));
    EXPECT_THAT(warnings.lines(), ElementsAre("Node won't run successors. Use Flow."));
}

// "done" is wired nowhere, but a node without successors is a normal end. The warning is kept for
// nodes that have successors of which none fits.
TEST(Run, FlowEndsSilentlyAtNodeWithoutSuccessors) {
    LogCapture warnings("vantu.nodeflow");
    Flow flow(tracer("agent", "done"));
    SharedStore shared;
    EXPECT_EQ(flow.run(shared), "done");
    EXPECT_THAT(trace_of(shared), ElementsAre("agent"));
    EXPECT_TRUE(warnings.lines().empty());
}

TEST(Run, NothingAndEmptyActionFollowDefault) {
    // An absent action and an empty string both lead to the "default" successor, so b runs in
    // either case.
    for (const Action& action : {Action{}, Action{""}}) {
        auto a = tracer("a", action), b = tracer("b", "end");
        a >> b;
        Flow flow(a);
        SharedStore shared;
        EXPECT_EQ(flow.run(shared), "end");
        EXPECT_THAT(trace_of(shared), ElementsAre("a", "b"));
    }
}

// An action without a matching successor ends the flow after a, with a warning that lists the
// wired names in order. An absent action is printed as 'None' and an empty one as ''; both fail
// here because "default" is not wired. "x" shows that "default" is no substitute for an unknown
// name.
TEST(Run, UnwiredActionWarnsAndEndsTheFlow) {
    struct Case {
        Action action;
        std::vector<std::string> wired;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"x", {"default"}, "Flow ends: 'x' not found in ['default']"},
        {std::nullopt, {"x", "y"}, "Flow ends: 'None' not found in ['x', 'y']"},
        {"", {"x"}, "Flow ends: '' not found in ['x']"},
    };
    for (const auto& c : cases) {
        auto a = tracer("a", c.action);
        for (const auto& w : c.wired) (a - w) >> tracer("never");
        LogCapture warnings("vantu.nodeflow");
        Flow flow(a);
        SharedStore shared;
        // The action comes back as it was: an empty string is not turned into nothing.
        EXPECT_EQ(flow.run(shared), c.action);
        EXPECT_THAT(trace_of(shared), ElementsAre("a"));
        EXPECT_THAT(warnings.lines(), ElementsAre(c.warning));
    }
}

TEST(Run, FlowWithoutStartRunsNothing) {
    Flow flow;
    SharedStore shared;
    EXPECT_EQ(flow.run(shared), std::nullopt);
}

// b throws in prep, before its post could add to the trace, so neither b nor c appears. What a
// wrote to the shared store remains.
TEST(Run, ErrorOutsideExecStopsTheFlowBeforeLaterNodes) {
    auto a = tracer("a"), b = tracer("b");
    b->on_prep = [](SharedStore&) -> Value { throw std::runtime_error("prep failed"); };
    auto c = tracer("c");
    a >> b >> c;
    Flow flow(a);
    SharedStore shared;
    EXPECT_THROW(flow.run(shared), std::runtime_error);
    EXPECT_THAT(trace_of(shared), ElementsAre("a"));
}

// The node follows itself on "again". Each visit must see visit_field as 7, although the visit
// before set it to 99, while the count in the shared store carries over: passes 1 and 2 go on,
// pass 3 stops.
TEST(Run, EveryVisitOfALoopStartsFromAFreshCopy) {
    auto node = std::make_shared<ScriptedNode>("loop");
    node->visit_field = 7;
    std::vector<int> seen_fields;
    node->on_post = [&](ScriptedNode& self, SharedStore& shared, const Value&, const Value&) -> Action {
        seen_fields.push_back(self.visit_field);
        self.visit_field = 99;  // lands on the copy only
        self.max_retries = 5;
        if (!shared.contains("passes")) shared.set("passes", 0);
        // A reference into the store, so the increment below changes the stored number.
        int& passes = shared.get<int>("passes");
        return ++passes < 3 ? Action{"again"} : Action{"stop"};
    };
    (node - "again") >> node;
    Flow flow(node);
    SharedStore shared;
    LogCapture warnings("vantu.nodeflow");
    EXPECT_EQ(flow.run(shared), "stop");
    EXPECT_THAT(seen_fields, ElementsAre(7, 7, 7));
    EXPECT_EQ(node->visit_field, 7);
    EXPECT_EQ(node->max_retries, 1);
    EXPECT_EQ(shared.get<int>("passes"), 3);
    // "stop" is not wired but "again" is, so this way of ending the loop brings a warning.
    EXPECT_THAT(warnings.lines(), ElementsAre("Flow ends: 'stop' not found in ['again']"));
    node->successors = std::make_shared<Successors>();  // break the self-loop
}

// All nodes of one run work on the same mapping: what a writes is visible to b. It is a copy of
// the flow's params, so neither the flow nor the wired nodes keep the change.
TEST(Run, ParamsAreOneMappingPerRunAndLeaveTheWiredObjectsAlone) {
    auto a = std::make_shared<ScriptedNode>("a");
    auto b = std::make_shared<ScriptedNode>("b");
    std::vector<Params> seen;
    std::vector<Params*> identities;
    a->on_post = [&](ScriptedNode& self, SharedStore&, const Value&, const Value&) -> Action {
        // Stored as a copy before the write below, so the first entry does not show a's own
        // change.
        seen.push_back(*self.params);
        identities.push_back(self.params.get());
        (*self.params)["written_by_a"] = true;
        return std::nullopt;
    };
    b->on_post = a->on_post;
    a >> b;
    Flow flow(a);
    (*flow.params)["k"] = 1;
    SharedStore shared;
    flow.run(shared);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], Params({{"k", 1}}));
    EXPECT_EQ(seen[1], Params({{"k", 1}, {"written_by_a", true}}));
    EXPECT_EQ(identities[0], identities[1]);
    EXPECT_EQ(*flow.params, Params({{"k", 1}}));
    EXPECT_TRUE(a->params->empty());
    EXPECT_TRUE(b->params->empty());
}

// The inner flow ends with its node's action "finished", and the outer flow uses that to pick the
// successor. The outer parameters reach down to the inner node.
TEST(Run, NestedFlowGetsOuterParamsAndItsLastActionPicksTheOuterSuccessor) {
    auto inner_node = std::make_shared<ScriptedNode>("inner");
    Params seen;
    inner_node->on_post = [&](ScriptedNode& self, SharedStore&, const Value&, const Value&) -> Action {
        seen = *self.params;
        return "finished";
    };
    auto inner = std::make_shared<Flow>(inner_node);
    auto after = tracer("after");
    (inner - "finished") >> after;
    Flow outer(inner);
    (*outer.params)["from"] = "outer";
    SharedStore shared;
    outer.run(shared);
    EXPECT_EQ(seen, Params({{"from", "outer"}}));
    EXPECT_THAT(trace_of(shared), ElementsAre("after"));
}

// ---- batch nodes and flows ----------------------------------------------------

// A batch node recording every exec call by item.
class RecordingBatch : public BatchNode {
public:
    // Behind a pointer, like posts, so that a copy of the node records into the same list.
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    std::function<Value(SharedStore&)> on_prep;
    std::function<Value(const std::string&, int)> on_exec;
    std::function<Value(const Value&, std::exception_ptr)> on_fallback;
    std::shared_ptr<std::vector<std::pair<Value, Value>>> posts =
        std::make_shared<std::vector<std::pair<Value, Value>>>();

    using BatchNode::BatchNode;
    Value prep(SharedStore& s) override { return on_prep ? on_prep(s) : Value{}; }
    Value exec(const Value& item) override {
        // Items arrive as JSON strings wrapped in Params. An item of another type makes the cast
        // throw.
        const auto text = std::any_cast<Params>(item).get<std::string>();
        calls->push_back(text);
        // Without a script the result is the text with "!" added, so "a" gives "a!".
        return on_exec ? on_exec(text, *cur_retry) : Value(text + "!");
    }
    Value exec_fallback(const Value& p, std::exception_ptr e) override {
        return on_fallback ? on_fallback(p, e) : Node::exec_fallback(p, e);
    }
    Action post(SharedStore&, const Value& p, const Value& e) override {
        posts->emplace_back(p, e);
        return std::nullopt;
    }
    NodePtr clone() const override { return shallow_copy(*this); }
};

std::vector<std::string> texts(const Value& results) {
    std::vector<std::string> out;
    for (const auto& v : std::any_cast<ValueList>(results)) {
        // An empty entry is written as "<nothing>", since casting it would throw and the tests
        // need to tell it from a missing one.
        out.push_back(v.has_value() ? std::any_cast<std::string>(v) : "<nothing>");
    }
    return out;
}

// post still runs once. It gets prep's empty value unchanged and an empty list as exec result,
// whereas a batch flow replaces the empty prep value with a list.
TEST(BatchNodes, NothingToDoGivesPostAnEmptyList) {
    RecordingBatch node;
    SharedStore shared;
    node.run(shared);
    EXPECT_TRUE(node.calls->empty());
    ASSERT_EQ(node.posts->size(), 1u);
    EXPECT_FALSE(node.posts->at(0).first.has_value());
    EXPECT_TRUE(std::any_cast<ValueList>(node.posts->at(0).second).empty());
}

TEST(BatchNodes, EachItemRetriesOnItsOwnAndResultsKeepItemOrder) {
    RecordingBatch node(2);
    node.on_prep = [](SharedStore&) -> Value { return Params::array({"a", "b", "c"}); };
    node.on_exec = [](const std::string& item, int attempt) -> Value {
        if (item == "b" && attempt == 0) throw std::runtime_error("once");
        return item + "!";
    };
    SharedStore shared;
    node.run(shared);
    // "b" appears twice in a row: its second attempt comes before "c" starts, and "a" is not
    // repeated.
    EXPECT_THAT(*node.calls, ElementsAre("a", "b", "b", "c"));
    EXPECT_THAT(texts(node.posts->at(0).second), ElementsAre("a!", "b!", "c!"));
}

// The result list keeps one place per item even when nothing is executed, so positions still match
// the items.
TEST(BatchNodes, ZeroAttemptsGiveOneNothingPerItem) {
    RecordingBatch node(0);
    node.on_prep = [](SharedStore&) -> Value { return Params::array({"a", "b"}); };
    SharedStore shared;
    node.run(shared);
    EXPECT_TRUE(node.calls->empty());
    EXPECT_THAT(texts(node.posts->at(0).second), ElementsAre("<nothing>", "<nothing>"));
}

TEST(BatchNodes, FallbackValueStandsAtTheFailingItem) {
    RecordingBatch node;
    // A ValueList of Params values is accepted as well as the JSON array the other tests return.
    node.on_prep = [](SharedStore&) -> Value { return ValueList{Params("a"), Params("b"), Params("c")}; };
    node.on_exec = [](const std::string& item, int) -> Value {
        if (item == "b") throw std::runtime_error("always");
        return item + "!";
    };
    node.on_fallback = [](const Value&, std::exception_ptr) -> Value { return std::string("fallback"); };
    SharedStore shared;
    node.run(shared);
    EXPECT_THAT(texts(node.posts->at(0).second), ElementsAre("a!", "fallback", "c!"));
}

// Without a scripted fallback the error of "b" escapes, so "c" is not called and post does not
// run, although "a" had a result.
TEST(BatchNodes, EscapingFailureStopsLaterItemsAndPost) {
    RecordingBatch node;
    node.on_prep = [](SharedStore&) -> Value { return Params::array({"a", "b", "c"}); };
    node.on_exec = [](const std::string& item, int) -> Value {
        if (item == "b") throw std::runtime_error("b failed");
        return item;
    };
    SharedStore shared;
    EXPECT_THROW(node.run(shared), std::runtime_error);
    EXPECT_THAT(*node.calls, ElementsAre("a", "b"));
    EXPECT_TRUE(node.posts->empty());
}

TEST(BatchNodes, PrepResultThatIsNoListIsATypeError) {
    RecordingBatch node;
    // A JSON object could be iterated too, but it counts as no list and is refused.
    node.on_prep = [](SharedStore&) -> Value { return Params({{"not", "a list"}}); };
    SharedStore shared;
    EXPECT_THROW(node.run(shared), std::invalid_argument);
}

// A batch flow whose prep gives parameter sets and whose post is recorded.
class RecordingBatchFlow : public BatchFlow {
public:
    std::function<Value(SharedStore&)> on_prep;
    std::shared_ptr<std::vector<std::pair<Value, Value>>> posts =
        std::make_shared<std::vector<std::pair<Value, Value>>>();
    using BatchFlow::BatchFlow;
    Value prep(SharedStore& s) override { return on_prep ? on_prep(s) : Value{}; }
    Action post(SharedStore& shared, const Value& p, const Value& e) override {
        posts->emplace_back(p, e);
        // Recording is added in front of the normal post of a flow, which still decides the
        // action.
        return Flow::post(shared, p, e);
    }
    NodePtr clone() const override { return shallow_copy(*this); }
};

std::shared_ptr<ScriptedNode> params_recorder(std::vector<Params>& seen) {
    auto node = std::make_shared<ScriptedNode>("recorder");
    // Holds a reference to seen, so the vector must outlive the node and its copies. It stores the
    // mapping by value, as it was at this run.
    node->on_post = [&seen](ScriptedNode& self, SharedStore&, const Value&, const Value&) -> Action {
        seen.push_back(*self.params);
        return std::nullopt;
    };
    return node;
}

TEST(BatchFlows, NothingOrEmptyRunsNoNode) {
    for (bool give_empty_list : {false, true}) {
        std::vector<Params> seen;
        RecordingBatchFlow flow(params_recorder(seen));
        if (give_empty_list) flow.on_prep = [](SharedStore&) -> Value { return Params::array(); };
        SharedStore shared;
        EXPECT_EQ(flow.run(shared), std::nullopt);
        EXPECT_TRUE(seen.empty());
        ASSERT_EQ(flow.posts->size(), 1u);
        const Value& pr = flow.posts->at(0).first;
        // Given as a pointer, any_cast returns null on a type mismatch, so each side first checks
        // the type and then the size. Both list types are accepted because the two cases may hand
        // post different ones.
        const bool empty_list = (std::any_cast<ValueList>(&pr) && std::any_cast<ValueList>(pr).empty()) ||
                                (std::any_cast<Params>(&pr) && std::any_cast<Params>(pr).empty());
        EXPECT_TRUE(empty_list);
        EXPECT_FALSE(flow.posts->at(0).second.has_value());
    }
}

// The set wins over the flow's own entry: {a:1, b:2} with {b:3} gives {a:1, b:3}. The second run
// has b back at 2, so sets do not leak into each other or into the flow.
TEST(BatchFlows, EachRunGetsFlowParamsUnderItsParameterSet) {
    std::vector<Params> seen;
    RecordingBatchFlow flow(params_recorder(seen));
    *flow.params = Params({{"a", 1}, {"b", 2}});
    // In nlohmann JSON a braced list of name and value pairs becomes an object, so this is an
    // array of two objects.
    flow.on_prep = [](SharedStore&) -> Value { return Params::array({{{"b", 3}}, {{"c", 4}}}); };
    SharedStore shared;
    flow.run(shared);
    EXPECT_THAT(seen, ElementsAre(Params({{"a", 1}, {"b", 3}}), Params({{"a", 1}, {"b", 2}, {"c", 4}})));
    EXPECT_EQ(*flow.params, Params({{"a", 1}, {"b", 2}}));
}

// The sets are checked as they are reached: the run for n = 1 has happened, the 5 stops the flow,
// and neither n = 3 nor post follows.
TEST(BatchFlows, ParameterSetThatIsNoMappingFailsBeforeItsRun) {
    std::vector<Params> seen;
    RecordingBatchFlow flow(params_recorder(seen));
    flow.on_prep = [](SharedStore&) -> Value { return Params::array({{{"n", 1}}, 5, {{"n", 3}}}); };
    SharedStore shared;
    EXPECT_THROW(flow.run(shared), std::invalid_argument);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_TRUE(flow.posts->empty());
}

// As a node of an outer flow, the batch flow merges its sets over the outer mapping. Its post
// gives no action, so the outer flow goes on to the default successor.
TEST(BatchFlows, InsideAFlowTheEnclosingMappingIsTheBaseAndDefaultFollows) {
    std::vector<Params> seen;
    auto batch = std::make_shared<RecordingBatchFlow>(params_recorder(seen));
    batch->on_prep = [](SharedStore&) -> Value { return Params::array({{{"item", 1}}, {{"item", 2}}}); };
    auto after = tracer("after");
    batch >> after;
    Flow outer(batch);
    (*outer.params)["outer"] = true;
    SharedStore shared;
    outer.run(shared);
    EXPECT_THAT(seen, ElementsAre(Params({{"outer", true}, {"item", 1}}), Params({{"outer", true}, {"item", 2}})));
    EXPECT_THAT(trace_of(shared), ElementsAre("after"));
}

// The warning concerns only the successor, which stays out of the trace; both parameter sets are
// still run.
TEST(BatchFlows, RunAloneWithSuccessorsWarnsAndStillRunsEverySet) {
    std::vector<Params> seen;
    auto batch = std::make_shared<RecordingBatchFlow>(params_recorder(seen));
    batch->on_prep = [](SharedStore&) -> Value { return Params::array({{{"n", 1}}, {{"n", 2}}}); };
    batch >> tracer("never");
    LogCapture warnings("vantu.nodeflow");
    SharedStore shared;
    batch->run(shared);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_THAT(warnings.lines(), ElementsAre("Node won't run successors. Use Flow."));
    EXPECT_TRUE(trace_of(shared).empty());
}

}  // namespace
}  // namespace vantu::engine
