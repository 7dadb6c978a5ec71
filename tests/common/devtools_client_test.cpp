/*
 * Drives the DevTools client over real pipes, first against a scripted browser on its own thread
 * and at the end against an installed Chromium. A command goes from the client through one pipe to
 * the script, whose replies and events come back through the other, where the client matches them
 * to waiting calls, listeners and expected events. In these tests the script's state is shared
 * between two threads, so it is locked or handed over through a promise. The client is declared
 * after the browser and is therefore destroyed first.
 */
#include "common/devtools_client.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/browser_engine.hpp"
#include "common/interrupt.hpp"
#include "common/process.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::common {
namespace {

// The browser's end of a debugging pipe, answered by a script of the test: each
// command received goes to `answer`, which sends what it likes through `send`.
class FakePipeBrowser {
public:
    using Answer = std::function<void(const Json& command, FakePipeBrowser& browser)>;

    // Makes two pipes and keeps one end of each for the browser's side. The thread starts last,
    // since its loop uses own_ and answer_ straight away. Commands are answered one after another
    // on that thread, until receive() yields nothing.
    explicit FakePipeBrowser(Answer answer) : answer_(std::move(answer)) {
        int to_browser[2], from_browser[2];
        if (::pipe(to_browser) != 0 || ::pipe(from_browser) != 0) throw std::runtime_error("pipe");
        client_write_ = to_browser[1];
        client_read_ = from_browser[0];
        // The transport takes the descriptor to write to first, then the one to read from.
        own_ = std::make_unique<PipeTransport>(from_browser[1], to_browser[0]);
        thread_ = std::thread([this] {
            while (auto text = own_->receive()) answer_(Json::parse(*text), *this);
        });
    }
    ~FakePipeBrowser() { close(); }

    // Hands the client's two descriptors to a new transport. Call it once per browser, as a second
    // transport would share the same descriptors.
    std::unique_ptr<DevToolsTransport> client_transport() {
        return std::make_unique<PipeTransport>(client_write_, client_read_);
    }
    void send(const Json& message) { own_->send(message.dump()); }
    void send_text(const std::string& text) { own_->send(text); }
    // The browser goes away: both of its ends close.
    void close() {
        // A second call does nothing, so a test may close early and the destructor still run. The
        // order matters: closing the transport ends the thread's loop, the join waits for it, and
        // only then may own_ go, because the thread reads through it. An answer must not call
        // this, since the thread would be joining itself.
        if (!own_) return;
        own_->close();
        thread_.join();
        own_.reset();
    }

private:
    Answer answer_;
    int client_write_ = -1;
    int client_read_ = -1;
    std::unique_ptr<PipeTransport> own_;
    std::thread thread_;
};

// Builds the answer that belongs to a command: the same id, and the session only if the command
// named one.
Json reply(const Json& command, const Json& result) {
    Json r = {{"id", command["id"]}, {"result", result}};
    if (command.contains("sessionId")) r["sessionId"] = command["sessionId"];
    return r;
}

TEST(DevToolsClientTest, RepliesFindTheirCommandsByIdAndSessionWhateverTheOrder) {
    // The first command is answered only after the second, and a reply carrying
    // the wrong session is not taken for the right one.
    std::mutex mutex;
    // Declared before the browser, whose destructor joins the thread, so the list and its mutex
    // outlive the answers that use them.
    std::vector<Json> held;
    FakePipeBrowser browser([&](const Json& command, FakePipeBrowser& b) {
        std::lock_guard<std::mutex> lock(mutex);
        held.push_back(command);
        if (held.size() < 2) return;
        // Last command first, and ahead of each right answer one with the right id but a foreign
        // session. A client that matched by id alone would return "wrong session"; one that
        // matched by arrival would swap 1 and 2.
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            Json wrong = reply(*it, {{"echo", "wrong session"}});
            wrong["sessionId"] = "other";
            b.send(wrong);
            b.send(reply(*it, {{"echo", (*it)["params"]["n"]}}));
        }
    });
    DevToolsClient client(browser.client_transport());
    // Runs on another thread because this call cannot return until the second command has been
    // sent below.
    auto first = std::async(std::launch::async, [&] { return client.call("Test.echo", {{"n", 1}}, "S1"); });
    // The second is sent once the first is known to be on its way.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!held.empty()) break;
        }
        std::this_thread::yield();
    }
    const Json second = client.call("Test.echo", {{"n", 2}});
    EXPECT_EQ(second, Json({{"echo", 2}}));
    EXPECT_EQ(first.get(), Json({{"echo", 1}}));
    // Both calls have returned, so the browser's thread adds nothing more to the list and it can
    // be read without the lock. The session is sent when given and left out altogether when not.
    EXPECT_EQ(held[0]["sessionId"], "S1");
    EXPECT_FALSE(held[1].contains("sessionId"));
}

TEST(DevToolsClientTest, ErrorRepliesAndSilenceBecomeErrors) {
    // Any other method gets no reply at all, which is what the time-out half of the test relies
    // on.
    FakePipeBrowser browser([](const Json& command, FakePipeBrowser& b) {
        if (command["method"] == "Test.fail") {
            b.send({{"id", command["id"]}, {"error", {{"code", -32000}, {"message", "Cannot find context"}}}});
        }
    });
    DevToolsClient client(browser.client_transport());
    try {
        client.call("Test.fail", Json::object());
        FAIL() << "no error";
    } catch (const DevToolsError& error) {
        EXPECT_STREQ(error.what(), "Cannot find context");
    }
    try {
        client.call("Test.silent", Json::object(), "", 0.2);
        FAIL() << "no time-out";
    } catch (const DevToolsTimeout& error) {
        // The limit is given in seconds and reported in milliseconds: 0.2 becomes 200ms.
        EXPECT_STREQ(error.what(), "Timeout 200ms exceeded waiting for Test.silent");
    }
}

// A reply nested far past the JSON depth bound is refused as a message that is
// not JSON: the command waiting fails, the client goes on.
TEST(DevToolsClientTest, AMessageNestedPastTheDepthBoundFailsTheWaitingCommand) {
    FakePipeBrowser browser([](const Json& command, FakePipeBrowser& b) {
        if (command["method"] == "Test.deep") {
            // Written by hand as text. The brackets balance, so the depth alone makes the message
            // unacceptable, and the id stands at the front, ahead of the nesting.
            b.send_text("{\"id\": " + command["id"].dump() + ", \"result\": {\"value\": " + std::string(100000, '[') +
                        std::string(100000, ']') + "}}");
        } else {
            b.send(reply(command, {{"fine", true}}));
        }
    });
    DevToolsClient client(browser.client_transport());
    try {
        client.call("Test.deep", Json::object());
        FAIL() << "no error";
    } catch (const std::exception& error) {
        // Compares just the beginning, as the message goes on with the text that was received.
        EXPECT_EQ(std::string(error.what()).rfind("DevTools sent a message that is not JSON: {\"id\": ", 0), 0u)
            << error.what();
    }
    EXPECT_EQ(client.call("Test.shallow", Json::object()), Json({{"fine", true}}));
}

TEST(DevToolsClientTest, EventsReachListenersInOrderAndWaitersMadeBeforeThem) {
    FakePipeBrowser browser([](const Json& command, FakePipeBrowser& b) {
        // The events come before the reply: a waiter made after the reply would miss them.
        b.send({{"method", "Page.lifecycleEvent"}, {"sessionId", "A"}, {"params", {{"name", "load"}}}});
        // Same method and name as the event before, but from another session; the listener must
        // see both, told apart by their session.
        b.send({{"method", "Page.lifecycleEvent"}, {"sessionId", "B"}, {"params", {{"name", "load"}}}});
        b.send({{"method", "Page.lifecycleEvent"}, {"sessionId", "B"}, {"params", {{"name", "networkIdle"}}}});
        b.send(reply(command, Json::object()));
    });
    DevToolsClient client(browser.client_transport());
    std::mutex mutex;
    std::vector<std::string> seen;
    client.add_listener([&](const DevToolsEvent& e) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(e.session_id + ":" + e.params()["name"].get<std::string>());
    });
    // Registered before the command is sent. All three events arrive ahead of the reply, so by the
    // time call() returns the matching one has already come and wait() must find it kept.
    auto idle_in_b = client.expect_event([](const DevToolsEvent& e) {
        return e.method == "Page.lifecycleEvent" && e.session_id == "B" && e.params()["name"] == "networkIdle";
    });
    auto never = client.expect_event([](const DevToolsEvent& e) { return e.method == "Page.frameNavigated"; });
    client.call("Page.navigate", {{"url", "http://x/"}}, "B");
    EXPECT_EQ(client.wait(idle_in_b, 5).params()["name"], "networkIdle");
    // poll() reports "not yet" without waiting, while wait() on the same expectation gives up with
    // an error after its limit.
    EXPECT_EQ(client.poll(never), std::nullopt);
    EXPECT_THROW(client.wait(never, 0.05), DevToolsTimeout);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"A:load", "B:load", "B:networkIdle"}));
}

TEST(DevToolsClientTest, AnEndedConnectionFailsWaitingAndLaterCommands) {
    // Tells the test that the command has arrived. A promise can be set once, which suffices
    // because the call made after the close does not reach the browser.
    std::promise<void> received;
    FakePipeBrowser browser([&](const Json&, FakePipeBrowser&) { received.set_value(); });
    DevToolsClient client(browser.client_transport());
    auto pending = std::async(std::launch::async, [&] { return client.call("Test.hang", Json::object()); });
    // Without this wait the pipe might close before the command was sent, and the test would no
    // longer cover a call that is already waiting.
    received.get_future().wait();
    browser.close();
    EXPECT_THROW(pending.get(), DevToolsClosed);
    EXPECT_TRUE(client.closed());
    EXPECT_THROW(client.call("Test.after", Json::object()), DevToolsClosed);
}

TEST(DevToolsClientTest, TheUsersInterruptEndsAWaitOnTheConversationThread) {
    // The browser never answers; the interrupt arrives once the command is out.
    FakePipeBrowser browser([](const Json&, FakePipeBrowser&) { request_interrupt(); });
    DevToolsClient client(browser.client_transport());
    // The rest holds only on the thread that interrupts are meant for, so the test stops here if
    // it runs on another.
    ASSERT_TRUE(on_interrupt_thread());
    EXPECT_THROW(client.call("Test.hang", Json::object(), "", 60), UserInterrupt);
    // Throwing UserInterrupt consumed the request, so it does not leak into the next test.
    EXPECT_FALSE(interrupt_pending());
}

TEST(DevToolsClientTest, TalksToRealChromiumOverItsPipeWhichEndsItWhenClosed) {
    const auto chromium = find_browser_engine();
    ASSERT_TRUE(chromium) << "chromium is not installed";
    fakes::TempDir profile;
    int to_browser[2], from_browser[2];
    // Close-on-exec keeps our own ends out of the browser. If it inherited the writing end of its
    // command pipe, it would not see end of file when the client closes.
    ASSERT_EQ(::pipe2(to_browser, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_browser, O_CLOEXEC), 0);
    ProcessOptions options;
    options.argv = {*chromium, "--headless", "--remote-debugging-pipe", "--user-data-dir=" + profile.path().string()};
    for (const auto& flag : browser_engine_flags()) options.argv.push_back(flag);
    options.argv.push_back("about:blank");
    // With --remote-debugging-pipe Chromium reads commands from descriptor 3 and writes replies to
    // descriptor 4.
    options.child_fds = {{3, to_browser[0]}, {4, from_browser[1]}};
    options.discard_output = true;
    options.env_unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    ChildProcess child(options);
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    {
        DevToolsClient client(std::make_unique<PipeTransport>(to_browser[1], from_browser[0]));
        const Json version = client.call("Browser.getVersion", Json::object(), "", 60);
        EXPECT_NE(version["product"].get<std::string>().find("Chrome"), std::string::npos) << version.dump();
        const Json target = client.call("Target.createTarget", {{"url", "about:blank"}}, "", 60);
        // A flat attachment gives a session id that travels in the message itself, which is how
        // the evaluation below reaches the new page.
        const Json attached =
            client.call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, "", 60);
        const Json value = client.call("Runtime.evaluate", {{"expression", "6*7"}, {"returnByValue", true}},
                                       attached["sessionId"].get<std::string>(), 60);
        EXPECT_EQ(value["result"]["value"], 42);
    }
    // The client closed our ends of the pipe: the browser ends by itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!child.poll() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Asked once more after the loop, as the browser may have ended just at the deadline. One that
    // still runs is stopped before the check reports it, so a failure leaves no browser behind.
    const bool ended = child.poll().has_value();
    if (!ended) child.terminate(1);
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vantu::common
