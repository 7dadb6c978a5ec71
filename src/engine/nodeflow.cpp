/*
 * Runs nodes through prep, exec and post, and walks chains of them by the action each one returns.
 * BaseNode::do_run fixes the order of the three steps, while do_exec is the step that Node
 * overrides with retries and BatchNode with a loop over items. Flow replaces do_run: it copies the
 * start node, runs it, looks the action up among its successors and repeats until none is found.
 * Copies share their successor table, and the nodes of one chain run share one parameter object.
 * The asynchronous types follow the same paths as coroutines, with separate *_async steps.
 */
#include "engine/nodeflow.hpp"

#include <stdexcept>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "engine/logger.hpp"

namespace vantu::engine {

namespace {

// The engine's warnings go to its logger; with no handler configured anywhere,
// warnings reach the error output as their bare text. They never stop a run.
void warn(const std::string& text) { get_logger("nodeflow").warning(text); }

// any_cast matches the exact stored type, so only the types listed here can count as false; a
// double 0.0 or a long 0 counts as something.
bool is_nothing_or_false(const Value& v) {
    if (!v.has_value()) return true;
    if (const auto* j = std::any_cast<Params>(&v)) return !common::is_truthy(*j);
    if (const auto* list = std::any_cast<ValueList>(&v)) return list->empty();
    if (const auto* b = std::any_cast<bool>(&v)) return !*b;
    if (const auto* i = std::any_cast<int>(&v)) return *i == 0;
    if (const auto* s = std::any_cast<std::string>(&v)) return s->empty();
    return false;
}

// The items of a prep result: a ValueList, or the elements of a JSON array.
// Anything else cannot be iterated (the type error of the batch steps).
ValueList items_of(const Value& v) {
    // Returns a copy, so callers may move items out without touching the prep result that post
    // receives later.
    if (const auto* list = std::any_cast<ValueList>(&v)) return *list;
    if (const auto* j = std::any_cast<Params>(&v); j && j->is_array()) {
        ValueList out;
        // Each element is wrapped as Params, so exec has to cast an item from a JSON array to
        // Params, even a plain number or string.
        for (const auto& element : *j) out.emplace_back(Params(element));
        return out;
    }
    throw std::invalid_argument("prep result is not iterable: give a ValueList or a JSON array");
}

// The batch-node form: nothing or a false value stands for an empty list.
ValueList items_or_empty(const Value& v) { return is_nothing_or_false(v) ? ValueList{} : items_of(v); }

// The flow's own parameters first, then the entries of one parameter mapping.
ParamsPtr merged_params(const Params& base, const Value& bp) {
    // The pointer form of any_cast gives nullptr for an empty value or another type, so both end
    // in the exception below.
    const Params* mapping = std::any_cast<Params>(&bp);
    if (!mapping || !mapping->is_object()) {
        throw std::invalid_argument("parameter set is not a mapping: give a JSON object");
    }
    // A new object for each mapping keeps the flow's own parameters unchanged. Base {"a":1,"b":2}
    // with mapping {"b":3} gives {"a":1,"b":3}.
    auto merged = std::make_shared<Params>(base);
    for (const auto& [key, value] : mapping->items()) (*merged)[key] = value;
    return merged;
}

// An empty object counts as not given. The flow's own parameters are copied, so a node that
// changes its params does not change the flow's.
ParamsPtr run_params(const ParamsPtr& given, const Params& own) {
    if (given && !given->empty()) return given;
    return std::make_shared<Params>(own);
}

// Null passes through, and that is what ends the loops in orch and orch_async.
NodePtr copy_of(const NodePtr& node) { return node ? node->copy() : nullptr; }

}  // namespace

// ---- Successors ----------------------------------------------------------------

NodePtr Successors::find(const std::string& action) const {
    for (const auto& [a, node] : entries_) {
        // An action wired to a null node gives the same answer as one not wired at all, although
        // empty() is then false.
        if (a == action) return node;
    }
    return nullptr;
}

void Successors::set(const std::string& action, NodePtr node) {
    for (auto& entry : entries_) {
        if (entry.first == action) {
            entry.second = std::move(node);
            return;
        }
    }
    entries_.emplace_back(action, std::move(node));
}

std::vector<std::string> Successors::actions() const {
    std::vector<std::string> out;
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
}

// ---- BaseNode ------------------------------------------------------------------

BaseNode::BaseNode() : params(std::make_shared<Params>(Params::object())), successors(std::make_shared<Successors>()) {}

void BaseNode::wire(NodePtr node, const std::string& action) {
    // The table is shared with the node's copies, so wiring any one of them changes the route for
    // all.
    if (successors->contains(action)) warn("Overwriting successor for action '" + action + "'");
    successors->set(action, std::move(node));
}

Value BaseNode::prep(SharedStore&) { return {}; }
Value BaseNode::exec(const Value&) { return {}; }
Action BaseNode::post(SharedStore&, const Value&, const Value&) { return std::nullopt; }
Value BaseNode::do_exec(const Value& prep_res) { return exec(prep_res); }

// An exception from prep or do_exec leaves before post, so post sees only completed work.
Action BaseNode::do_run(SharedStore& shared) {
    Value p = prep(shared);
    Value e = do_exec(p);
    return post(shared, p, e);
}

Action BaseNode::run(SharedStore& shared) {
    // Only a warning: the node still runs, and its action is returned to the caller without being
    // followed.
    if (!successors->empty()) warn("Node won't run successors. Use Flow.");
    return do_run(shared);
}

NodePtr BaseNode::copy() const {
    NodePtr c = clone();
    // A subclass that inherits clone() would be copied as its base type and lose its overridden
    // steps. Comparing the dynamic types turns that into an error at the first copy.
    if (!c || typeid(*c) != typeid(*this)) {
        throw std::logic_error(std::string("node type ") + typeid(*this).name() +
                               " must override clone() with shallow_copy(*this)");
    }
    return c;
}

// ---- Node ----------------------------------------------------------------------

Node::Node(int max_retries_, double wait_) : max_retries(max_retries_), wait(wait_), clock(&common::system_clock()) {}

Value Node::exec_fallback(const Value&, std::exception_ptr exc) { std::rethrow_exception(exc); }

Value Node::do_exec(const Value& prep_res) {
    // With max_retries 3 and wait 2, failures at n = 0 and 1 are each followed by a 2-second
    // sleep, and the failure at n = 2 goes straight to exec_fallback.
    const int attempts = max_retries;
    for (int n = 0; n < attempts; ++n) {
        cur_retry = n;
        std::exception_ptr failure;
        try {
            return exec(prep_res);
        } catch (const std::exception&) {
            // Only ordinary errors are retried; the user's interrupt passes at once.
            failure = std::current_exception();
        }
        if (cur_retry == max_retries - 1) return exec_fallback(prep_res, failure);
        if (wait > 0) clock->sleep(wait);
    }
    // With max_retries of 0 or less the loop body does not run: exec is not called and post
    // receives an empty value.
    return {};
}

// ---- Flow ----------------------------------------------------------------------

Flow::Flow(NodePtr start) : start_node(std::move(start)) {}

NodePtr Flow::get_next_node(const BaseNode& curr, const Action& action) const {
    // No action and an empty one both look up "default"; the warning below still prints what the
    // node returned, with "None" for no action.
    const std::string key = action && !action->empty() ? *action : "default";
    NodePtr next = curr.successors->find(key);
    // A node without successors is the normal end of a chain, so only a node that has some, none
    // of them matching, causes a warning.
    if (!next && !curr.successors->empty()) {
        Params actions = Params::array();
        for (const auto& a : curr.successors->actions()) actions.push_back(a);
        warn("Flow ends: '" + (action ? *action : std::string("None")) + "' not found in " +
             common::printed_form(actions));
    }
    return next;
}

Action Flow::orch(SharedStore& shared, ParamsPtr params_) {
    NodePtr curr = copy_of(start_node);
    ParamsPtr p = run_params(params_, *params);
    Action last;
    while (curr) {
        // Replaces whatever parameters the node was given when it was wired; the change stays on
        // the copy.
        curr->set_params(p);
        last = curr->do_run(shared);
        // The successor is looked up and copied before the assignment releases the finished node.
        curr = copy_of(get_next_node(*curr, last));
    }
    return last;
}

Action Flow::do_run(SharedStore& shared) {
    Value p = prep(shared);
    Action o = orch(shared);
    // The action is stored in the any as an Action, the first type Flow::post looks for. An inner
    // flow's last action thus becomes its own and selects the successor in the outer flow.
    return post(shared, p, Value(o));
}

Action Flow::post(SharedStore&, const Value&, const Value& exec_res) {
    if (const auto* a = std::any_cast<Action>(&exec_res)) return *a;
    if (const auto* s = std::any_cast<std::string>(&exec_res)) return *s;
    return std::nullopt;
}

// ---- BatchNode, BatchFlow ------------------------------------------------------

BatchNode::BatchNode(int max_retries_, double wait_) {
    // Node is a virtual base, built by the most derived class, so an initializer here would be
    // ignored in subclasses. Assigning in the body works in both cases; the other constructors
    // below do the same.
    max_retries = max_retries_;
    wait = wait_;
}

Value BatchNode::do_exec(const Value& items) {
    ValueList results;
    // The qualified call gives each item its own retry loop; an unqualified one would come back to
    // this override. An item that fails for good ends the batch, and the results so far are
    // discarded.
    for (const Value& item : items_or_empty(items)) results.push_back(Node::do_exec(item));
    return results;
}

BatchFlow::BatchFlow(NodePtr start) { start_node = std::move(start); }

Action BatchFlow::do_run(SharedStore& shared) {
    Value pr = prep(shared);
    // post then receives an empty list instead of the nothing or false value that prep returned.
    if (is_nothing_or_false(pr)) pr = ValueList{};
    // Chains run one after another and their last actions are dropped. A mapping of the wrong type
    // throws only when its turn comes, after the earlier chains have run.
    for (const Value& bp : items_of(pr)) orch(shared, merged_params(*params, bp));
    // The result passed on is empty, so the inherited post returns no action and an enclosing flow
    // follows "default".
    return post(shared, pr, Value{});
}

// ---- AsyncNode -----------------------------------------------------------------

AsyncNode::AsyncNode(int max_retries_, double wait_) {
    max_retries = max_retries_;
    wait = wait_;
}

Task<Value> AsyncNode::prep_async(SharedStore&) { co_return Value{}; }
Task<Value> AsyncNode::exec_async(Value) { co_return Value{}; }
Task<Value> AsyncNode::exec_fallback_async(Value, std::exception_ptr exc) {
    // The co_return that follows is not reached, but its presence makes this function a coroutine;
    // without it, this would be a plain function that throws at the call.
    std::rethrow_exception(exc);
    co_return Value{};
}
Task<Action> AsyncNode::post_async(SharedStore&, Value, Value) { co_return std::nullopt; }

// Takes its argument by value so that the coroutine frame owns it; a reference could dangle once
// the caller moves on during a suspension.
Task<Value> AsyncNode::do_exec_async(Value prep_res) {
    const int attempts = max_retries;
    for (int n = 0; n < attempts; ++n) {
        cur_retry = n;
        std::exception_ptr failure;
        try {
            co_return co_await exec_async(prep_res);
        } catch (const std::exception&) {
            // C++ does not allow co_await inside a catch block, so the failure is kept and the
            // fallback and the pause are awaited after it.
            failure = std::current_exception();
        }
        // The attempt number of this execution decides, never cur_retry: parallel
        // executions of one node each count their own attempts.
        if (n == max_retries - 1) co_return co_await exec_fallback_async(prep_res, failure);
        if (wait > 0) co_await sleep_for(wait);
    }
    co_return Value{};
}

Task<Action> AsyncNode::run_async(SharedStore& shared) {
    if (!successors->empty()) warn("Node won't run successors. Use AsyncFlow.");
    co_return co_await do_run_async(shared);
}

Task<Action> AsyncNode::do_run_async(SharedStore& shared) {
    Value p = co_await prep_async(shared);
    Value e = co_await do_exec_async(p);
    co_return co_await post_async(shared, p, e);
}

// The plain steps of an asynchronous node are usually the empty defaults, so failing here stops a
// plain Flow from passing over its work unnoticed.
Action AsyncNode::do_run(SharedStore&) { throw std::runtime_error("Use run_async."); }

AsyncBatchNode::AsyncBatchNode(int max_retries_, double wait_) {
    // Runs after the base constructors have set their own defaults in the same fields, so these
    // values are the ones that remain.
    max_retries = max_retries_;
    wait = wait_;
}

Task<Value> AsyncBatchNode::do_exec_async(Value items) {
    ValueList results;
    // One item at a time, in order. items_of is called directly, so nothing or false from prep
    // throws here, whereas BatchNode::do_exec takes it as an empty list.
    for (Value& item : items_of(items)) results.push_back(co_await AsyncNode::do_exec_async(std::move(item)));
    co_return Value(std::move(results));
}

AsyncParallelBatchNode::AsyncParallelBatchNode(int max_retries_, double wait_) {
    max_retries = max_retries_;
    wait = wait_;
}

Task<Value> AsyncParallelBatchNode::do_exec_async(Value items) {
    // All tasks are created before the first await. The node pointer passed to gather comes from
    // weak_from_this().lock(), which is null for a node no shared_ptr owns, where
    // shared_from_this() would throw.
    std::vector<Task<Value>> executions;
    for (Value& item : items_of(items)) executions.push_back(AsyncNode::do_exec_async(std::move(item)));
    // Executions that lose to a failure go on running on this node.
    std::vector<Value> results = co_await gather(std::move(executions), weak_from_this().lock());
    co_return Value(ValueList(std::move(results)));
}

// ---- AsyncFlow and its batch forms ---------------------------------------------

AsyncFlow::AsyncFlow(NodePtr start) { start_node = std::move(start); }

Task<Action> AsyncFlow::orch_async(SharedStore& shared, ParamsPtr params_) {
    NodePtr curr = copy_of(start_node);
    ParamsPtr p = run_params(params_, *params);
    Action last;
    while (curr) {
        curr->set_params(p);
        // Chains may mix both kinds. A plain node runs to its end without suspending, so other
        // tasks on the same loop wait for it; a nested AsyncFlow is an AsyncNode too and is
        // awaited.
        if (auto* async_node = dynamic_cast<AsyncNode*>(curr.get())) {
            last = co_await async_node->do_run_async(shared);
        } else {
            last = curr->do_run(shared);
        }
        curr = copy_of(get_next_node(*curr, last));
    }
    co_return last;
}

Task<Action> AsyncFlow::do_run_async(SharedStore& shared) {
    Value p = co_await prep_async(shared);
    Action o = co_await orch_async(shared);
    co_return co_await post_async(shared, p, Value(o));
}

Task<Action> AsyncFlow::post_async(SharedStore& shared, Value prep_res, Value exec_res) {
    // Without this override the AsyncNode default would return no action and the chain's last
    // action would be lost.
    co_return Flow::post(shared, prep_res, exec_res);
}

AsyncBatchFlow::AsyncBatchFlow(NodePtr start) { start_node = std::move(start); }

Task<Action> AsyncBatchFlow::do_run_async(SharedStore& shared) {
    Value pr = co_await prep_async(shared);
    if (is_nothing_or_false(pr)) pr = ValueList{};
    // Each chain is awaited before the next begins, so a later one sees what earlier ones left in
    // the shared store.
    for (const Value& bp : items_of(pr)) co_await orch_async(shared, merged_params(*params, bp));
    co_return co_await post_async(shared, pr, Value{});
}

AsyncParallelBatchFlow::AsyncParallelBatchFlow(NodePtr start) { start_node = std::move(start); }

Task<Action> AsyncParallelBatchFlow::do_run_async(SharedStore& shared) {
    Value pr = co_await prep_async(shared);
    if (is_nothing_or_false(pr)) pr = ValueList{};
    // Every mapping is merged before any chain is created, so one of the wrong type throws with
    // nothing started.
    std::vector<ParamsPtr> mappings;
    for (const Value& bp : items_of(pr)) mappings.push_back(merged_params(*params, bp));
    std::vector<Task<Action>> runs;
    // Each chain has its own parameters and node copies, but all use the same shared store and may
    // interleave wherever one suspends.
    for (auto& merged : mappings) runs.push_back(orch_async(shared, merged));
    co_await gather(std::move(runs), weak_from_this().lock());
    // Reached only when gather returns normally; a failure in any chain skips post_async.
    co_return co_await post_async(shared, pr, Value{});
}

}  // namespace vantu::engine
