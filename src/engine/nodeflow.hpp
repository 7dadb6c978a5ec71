#pragma once
// Nodes and flows: the small framework every conversation runs on.
//
// A node works in three steps: prep reads the shared store, exec does the work
// (retried on failure), post writes results back and returns an action that
// picks the successor. A flow runs a chain of nodes from its start node; it is
// itself a node. A flow never runs a node as wired, only a shallow copy of it
// (clone()), so what must outlive a visit goes into the shared store.
//
// Values that pass through the engine (prep and exec results) are opaque
// std::any values; an empty std::any stands for "nothing". Parameters are a
// JSON object shared by reference between the nodes of one run.
#include <any>
#include <concepts>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "engine/event_loop.hpp"

namespace vantu::engine {

using Value = std::any;                     // empty: nothing
using Action = std::optional<std::string>;  // nullopt: nothing
using Params = Json;                        // a JSON object
using ParamsPtr = std::shared_ptr<Params>;
using ValueList = std::vector<Value>;  // the result list of the batch nodes

// The key-value record a flow hands to its nodes. The engine never reads or
// writes it; it passes the very same object to every step of a run.
class SharedStore {
public:
    bool contains(const std::string& key) const { return values_.count(key) != 0; }
    std::any& operator[](const std::string& key) { return values_[key]; }
    template <class T>
    void set(const std::string& key, T value) {
        values_[key] = std::move(value);
    }
    // Throws std::out_of_range when absent, std::bad_any_cast for another type.
    template <class T>
    T& get(const std::string& key) {
        return std::any_cast<T&>(values_.at(key));
    }
    // nullptr when absent or of another type.
    template <class T>
    T* find(const std::string& key) {
        auto it = values_.find(key);
        return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
    }
    void erase(const std::string& key) { values_.erase(key); }

private:
    std::map<std::string, std::any> values_;
};

class BaseNode;
using NodePtr = std::shared_ptr<BaseNode>;

// Action -> node, in the order actions were first wired.
class Successors {
public:
    NodePtr find(const std::string& action) const;
    // Replaces the node of an action already wired, keeping its place.
    void set(const std::string& action, NodePtr node);
    bool contains(const std::string& action) const { return find(action) != nullptr; }
    bool empty() const { return entries_.empty(); }
    std::vector<std::string> actions() const;

private:
    std::vector<std::pair<std::string, NodePtr>> entries_;
};

// The root of nodes and flows. Every concrete node type overrides clone() with
// `return shallow_copy(*this);` so that flows can copy it per visit.
class BaseNode : public std::enable_shared_from_this<BaseNode> {
public:
    BaseNode();
    BaseNode(const BaseNode&) = default;  // the shallow copy: fields shared
    BaseNode& operator=(const BaseNode&) = delete;
    virtual ~BaseNode() = default;

    ParamsPtr params;                        // replaced whole by set_params
    std::shared_ptr<Successors> successors;  // shared with every copy

    void set_params(ParamsPtr p) { params = std::move(p); }
    // Wires `node` under `action` (warning first when the action is already wired).
    template <class T>
    std::shared_ptr<T> next(std::shared_ptr<T> node, const std::string& action = "default") {
        wire(node, action);
        return node;
    }

    virtual Value prep(SharedStore& shared);
    virtual Value exec(const Value& prep_res);
    virtual Action post(SharedStore& shared, const Value& prep_res, const Value& exec_res);
    virtual Value do_exec(const Value& prep_res);
    virtual Action do_run(SharedStore& shared);
    // Runs this node alone: successors are not followed (warning when it has some).
    Action run(SharedStore& shared);

    virtual NodePtr clone() const = 0;
    // clone(), checked to give an object of this node's own type.
    NodePtr copy() const;

protected:
    void wire(NodePtr node, const std::string& action);
};

template <class T>
NodePtr shallow_copy(const T& node) {
    return std::make_shared<T>(node);
}

// A node whose exec is attempted up to max_retries times, `wait` seconds apart.
class Node : public virtual BaseNode {
public:
    explicit Node(int max_retries = 1, double wait = 0);

    int max_retries;
    double wait;
    std::optional<int> cur_retry;  // the attempt under way, from 0; none before the first
    common::Clock* clock;          // the pause between attempts sleeps on it

    // Called after the last failed attempt; the default raises that failure again.
    virtual Value exec_fallback(const Value& prep_res, std::exception_ptr exc);
    Value do_exec(const Value& prep_res) override;
    NodePtr clone() const override { return shallow_copy(*this); }
};

// A node that runs a chain of nodes from its start node.
class Flow : public virtual BaseNode {
public:
    explicit Flow(NodePtr start = nullptr);

    NodePtr start_node;

    template <class T>
    std::shared_ptr<T> start(std::shared_ptr<T> node) {
        start_node = node;
        return node;
    }
    // The successor `action` selects on `curr` (nothing and "" select "default").
    NodePtr get_next_node(const BaseNode& curr, const Action& action) const;
    Action orch(SharedStore& shared, ParamsPtr params = nullptr);
    Action do_run(SharedStore& shared) override;
    // Gives exec_res as the action: a flow's action is the last action of its chain.
    Action post(SharedStore& shared, const Value& prep_res, const Value& exec_res) override;
    NodePtr clone() const override { return shallow_copy(*this); }
};

// Runs exec once per item of the prep result (a ValueList or a JSON array); the
// list of per-item results goes to post.
class BatchNode : public virtual Node {
public:
    explicit BatchNode(int max_retries = 1, double wait = 0);
    Value do_exec(const Value& items) override;
    NodePtr clone() const override { return shallow_copy(*this); }
};

// Runs the whole chain once per parameter mapping that prep returns.
class BatchFlow : public virtual Flow {
public:
    explicit BatchFlow(NodePtr start = nullptr);
    Action do_run(SharedStore& shared) override;
    NodePtr clone() const override { return shallow_copy(*this); }
};

// ---- asynchronous forms, run on an EventLoop ---------------------------------
// The parallel forms start every execution (or chain run) at once and raise the
// first failure as soon as it happens; the others go on until the loop's run
// ends, so the shared store must outlive that run.

class AsyncNode : public virtual Node {
public:
    explicit AsyncNode(int max_retries = 1, double wait = 0);

    virtual Task<Value> prep_async(SharedStore& shared);
    virtual Task<Value> exec_async(Value prep_res);
    virtual Task<Value> exec_fallback_async(Value prep_res, std::exception_ptr exc);
    virtual Task<Action> post_async(SharedStore& shared, Value prep_res, Value exec_res);
    // The retry loop; the batch variants replace it.
    virtual Task<Value> do_exec_async(Value prep_res);
    Task<Action> run_async(SharedStore& shared);
    virtual Task<Action> do_run_async(SharedStore& shared);
    // A plain run of an asynchronous node fails: "Use run_async.".
    Action do_run(SharedStore& shared) override;
    NodePtr clone() const override { return shallow_copy(*this); }
};

class AsyncBatchNode : public virtual AsyncNode, public virtual BatchNode {
public:
    explicit AsyncBatchNode(int max_retries = 1, double wait = 0);
    Task<Value> do_exec_async(Value items) override;
    Action do_run(SharedStore& shared) override { return AsyncNode::do_run(shared); }
    NodePtr clone() const override { return shallow_copy(*this); }
};

class AsyncParallelBatchNode : public virtual AsyncNode, public virtual BatchNode {
public:
    explicit AsyncParallelBatchNode(int max_retries = 1, double wait = 0);
    Task<Value> do_exec_async(Value items) override;
    Action do_run(SharedStore& shared) override { return AsyncNode::do_run(shared); }
    NodePtr clone() const override { return shallow_copy(*this); }
};

class AsyncFlow : public virtual Flow, public virtual AsyncNode {
public:
    explicit AsyncFlow(NodePtr start = nullptr);
    Task<Action> orch_async(SharedStore& shared, ParamsPtr params = nullptr);
    Task<Action> do_run_async(SharedStore& shared) override;
    Task<Action> post_async(SharedStore& shared, Value prep_res, Value exec_res) override;
    // A plain run of an asynchronous flow is the plain flow run.
    Action do_run(SharedStore& shared) override { return Flow::do_run(shared); }
    NodePtr clone() const override { return shallow_copy(*this); }
};

class AsyncBatchFlow : public virtual AsyncFlow, public virtual BatchFlow {
public:
    explicit AsyncBatchFlow(NodePtr start = nullptr);
    Task<Action> do_run_async(SharedStore& shared) override;
    Action do_run(SharedStore& shared) override { return BatchFlow::do_run(shared); }
    NodePtr clone() const override { return shallow_copy(*this); }
};

class AsyncParallelBatchFlow : public virtual AsyncFlow, public virtual BatchFlow {
public:
    explicit AsyncParallelBatchFlow(NodePtr start = nullptr);
    Task<Action> do_run_async(SharedStore& shared) override;
    Action do_run(SharedStore& shared) override { return BatchFlow::do_run(shared); }
    NodePtr clone() const override { return shallow_copy(*this); }
};

// ---- wiring operators ----------------------------------------------------------

template <class T>
concept NodeType = std::derived_from<T, BaseNode>;

// The value of `node - action`; completes a wiring with `>>`.
// No leading underscore: C++ reserves one before a capital.
struct ConditionalTransition {
    NodePtr src;
    std::string action;
};

// a >> b wires b under "default" on a and gives b, so a >> b >> c chains.
template <NodeType A, NodeType B>
std::shared_ptr<B> operator>>(const std::shared_ptr<A>& a, const std::shared_ptr<B>& b) {
    return a->next(b);
}

// (a - "x") >> b wires b under "x" on a. An action must be text. ("-" binds
// before ">>", but the compiler asks for the parentheses.)
template <NodeType A, class T>
ConditionalTransition operator-(const std::shared_ptr<A>& a, const T& action) {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "Action must be a string");
    return ConditionalTransition{a, std::string(std::string_view(action))};
}

template <NodeType B>
std::shared_ptr<B> operator>>(const ConditionalTransition& t, const std::shared_ptr<B>& b) {
    return t.src->next(b, t.action);
}

}  // namespace vantu::engine
