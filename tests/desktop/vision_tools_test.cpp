// Image and video questions against a fake chat-completions service.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "common/file_reader.hpp"
#include "common/hashing.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "desktop/desktop_tools.hpp"
#include "desktop/png_codec.hpp"
#include "desktop/portable_desktop.hpp"
#include "desktop/vision_tools.hpp"
#include "engine/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/peak_memory.hpp"
#include "fakes/temp_folders.hpp"
#include "fakes/whole_reply_cases.hpp"
#include "fresh_controller.hpp"
#include "llm/orchestrator_client.hpp"
#include "tools/state.hpp"
#include "tools/tools.hpp"
#include "x11_fixture.hpp"

namespace vantu::desktop {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelServer;
using fakes::Reply;

// Builds the smallest chat completion reply: one assistant choice that finished normally. The
// content is a Json value rather than a string so that a test can also pass nullptr, which becomes
// a JSON null in the message.
Json completion(const Json& content) {
    return Json{{"id", "chatcmpl-1"},
                {"object", "chat.completion"},
                {"choices", Json::array({Json{{"index", 0},
                                              {"message", {{"role", "assistant"}, {"content", content}}},
                                              {"finish_reason", "stop"}}})}};
}

// Creates missing parent folders first, so a test can name a nested path straight away. An
// existing file is replaced, and the temporary stream closes at the end of its statement, so the
// bytes are in place when this returns.
void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Caps the process's address space at `more` bytes above what it maps now, so a
// read without a bound fails with bad_alloc instead of taking the machine's memory.
void limit_address_space_to_more_than_now(unsigned long long more) {
    // The first number in statm is the mapped size in pages, and stoull stops at the space after
    // it. Times the page size this gives bytes: 5000 pages of 4096 bytes are 20480000. If the file
    // can't be read, the cap is `more` alone.
    const std::string statm = common::read_file("/proc/self/statm", common::kProcFileBytes).value_or("0");
    const unsigned long long mapped = std::stoull(statm) * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    // Soft and hard limit are both lowered, and an ordinary process can't raise a hard limit
    // again. Call this only in a child process that ends after its check.
    const rlimit limit{mapped + more, mapped + more};
    ::setrlimit(RLIMIT_AS, &limit);
}

// Gives each test its own home folder and its own server, and points the vision tools at both. A
// test queues a reply with push, calls a tool, then looks at the request the server recorded.
struct VisionFixture : ::testing::Test {
    fakes::TempHome home;
    FakeModelServer server;

    void SetUp() override {
        // The key is handed over as a function, not a string. Its value comes back in the
        // authorization header, where the first test looks for it.
        set_vision_settings_for_tests(VisionSettings{server.base_url(), [] { return std::string("user-key"); }, "m1"});
        tools::set_session_cwd(home.path());
    }
    // The settings are held outside the fixture and name a server that is destroyed with it, so
    // the override must be cleared before the next test.
    void TearDown() override { set_vision_settings_for_tests(std::nullopt); }

    // Reads the media type out of the latest request. At least one request must have arrived,
    // since the index is the count minus one and would wrap around at zero.
    std::string media_type_sent() const {
        const Json part = server.request(server.request_count() - 1).json()["messages"][0]["content"][0];
        // The part's type is also the name of the key that holds its url, so the same lookup
        // serves image and video parts.
        const std::string type = part["type"];
        const std::string data_url = part[type]["url"];
        // Skips the five characters of "data:" and stops before the semicolon. In
        // "data:image/png;base64,..." the semicolon is at 14, so 14 - 5 = 9 characters are taken:
        // "image/png".
        return data_url.substr(5, data_url.find(';') - 5);
    }
};

TEST_F(VisionFixture, ImageQuestionSendsOneExactRequestAndAnswersTheText) {
    // The bytes are no real PNG. The tool passes them on as they are, so the test can predict the
    // base64 text exactly.
    write_bytes(home.path() / "shot.png", "PNGDATA");
    server.push(Reply::json(200, completion("A red square.")));
    const Json result = analyze_image("shot.png", "What is it?");
    // Compares the serialised text, which is stricter than comparing values: 1 and 1.0 are equal
    // as Json numbers but print differently. The path comes back as the caller wrote it, not
    // resolved.
    EXPECT_EQ(result.dump(), Json({{"success", true},
                                   {"question", "What is it?"},
                                   {"answer", "A red square."},
                                   {"image_path", "shot.png"},
                                   {"provider", "ferrolt"}})
                                 .dump());
    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.request(0);
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.header("authorization"), "Bearer user-key");
    // The order of the content array is part of the expectation: the image comes first, the
    // question after it.
    const Json expected = {
        {"model", "m1"},
        {"messages",
         Json::array({Json{
             {"role", "user"},
             {"content",
              Json::array({Json{{"type", "image_url"},
                                {"image_url", {{"url", "data:image/png;base64," + common::base64_encode("PNGDATA")}}}},
                           Json{{"type", "text"}, {"text", "What is it?"}}})}}})},
        {"max_tokens", 8192}};
    EXPECT_EQ(request.json().dump(), expected.dump());
}

TEST_F(VisionFixture, MediaTypesFollowTheExtension) {
    // Upper case extensions count like lower case ones, and an unknown or missing extension falls
    // back to image/png. The name ".png" has no extension by the rules of std::filesystem, and
    // gets the same type through the fallback.
    const std::map<std::string, std::string> images = {
        {"PIC.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"a.gif", "image/gif"}, {"a.webp", "image/webp"},
        {"a.svg", "image/png"},    {"noext", "image/png"},   {".png", "image/png"}};
    for (const auto& [name, type] : images) {
        write_bytes(home.path() / name, "x");
        server.push(Reply::json(200, completion("ok")));
        // This must stop the test on failure: a call that sent nothing would leave the previous
        // request as the latest, and media_type_sent would report the type of the wrong file.
        ASSERT_EQ(analyze_image(name, "q")["success"], true) << name;
        EXPECT_EQ(media_type_sent(), type) << name;
    }
    // The fallback for videos is video/mp4, which the .mkv entry shows.
    const std::map<std::string, std::string> videos = {{"v.mov", "video/quicktime"},
                                                       {"v.mp4", "video/mp4"},
                                                       {"v.avi", "video/x-msvideo"},
                                                       {"v.webm", "video/webm"},
                                                       {"v.mkv", "video/mp4"}};
    for (const auto& [name, type] : videos) {
        write_bytes(home.path() / name, "x");
        server.push(Reply::json(200, completion("ok")));
        ASSERT_EQ(analyze_video(name, "q")["success"], true) << name;
        EXPECT_EQ(media_type_sent(), type) << name;
    }
}

TEST_F(VisionFixture, PathsThatNameNoFile) {
    fs::create_directories(home.path() / "shots");
    const Json folder = analyze_image("shots", "q");
    EXPECT_EQ(folder["success"], false);
    // Searching backwards from position 0 can only match at the start, so this checks the first
    // line of the message and leaves the advice after it open.
    EXPECT_EQ(folder["error"].get<std::string>().rfind("ERROR: image_path is a DIRECTORY, not a file: shots\n\n", 0),
              0u);
    EXPECT_EQ(analyze_image("missing.png", "q")["error"], "Image not found: missing.png");
    EXPECT_EQ(analyze_video("missing.mp4", "q")["error"], "Video not found: missing.mp4");
    // No reply was queued for these calls: each path has to be turned down before anything is
    // sent.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(VisionFixture, TildeAndRelativePathsResolveLikeOtherFileTools) {
    // The file lies below the temporary home, so the call succeeds only if the tilde expands to
    // that home and not to the home of whoever runs the tests.
    write_bytes(home.vantu() / "screenshots" / "s.png", "a");
    server.push(Reply::json(200, completion("ok")));
    const Json tilde = analyze_image("~/.vantu/screenshots/s.png", "q");
    EXPECT_EQ(tilde["success"], true) << tilde.dump();
    EXPECT_EQ(tilde["image_path"], "~/.vantu/screenshots/s.png");

    write_bytes(home.path() / "sub" / "r.png", "b");
    // r.png exists only in the subfolder, so the next call fails unless relative names follow the
    // session folder as it stands at the time of the call. SetUp puts the folder back for the next
    // test.
    tools::set_session_cwd(home.path() / "sub");
    server.push(Reply::json(200, completion("ok")));
    EXPECT_EQ(analyze_image("r.png", "q")["success"], true);
}

TEST_F(VisionFixture, VideoSizeLimitIsTwentyMebibytes) {
    // 20 * 1048576 is 20971520 bytes, exactly the limit, which still passes.
    const std::string exact(20 * 1048576, 'v');
    write_bytes(home.path() / "exact.mp4", exact);
    server.push(Reply::json(200, completion("fine")));
    ::testing::internal::CaptureStdout();
    const Json ok = analyze_video("exact.mp4", "q");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // A failed result is cut to 300 characters so that it can't flood the test log.
    EXPECT_EQ(ok["success"], true) << ok.dump().substr(0, 300);
    EXPECT_NE(printed.find("[VIDEO] Analyzing (20.0MB)..."), std::string::npos) << printed;

    // One byte more is refused. 20971521 bytes still round to 20.0 at one decimal, which is why
    // the message names the same size as the limit.
    write_bytes(home.path() / "big.mp4", exact + "v");
    EXPECT_EQ(
        analyze_video("big.mp4", "q").dump(),
        Json({{"success", false}, {"error", "Video too large (20.0MB). Max 20MB. Try shorter recording."}}).dump());
    EXPECT_EQ(server.request_count(), 1u);
}

// The media tools read through the one reader: what is no regular file fails at
// once, before a byte is taken, and a file past the media bound is never read whole.
TEST_F(VisionFixture, FilesThatAreNoRegularFilesFailAtOnceInBoundedMemory) {
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
    const fs::path fifo = home.path() / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string tool;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"analyze_image", "/dev/zero"},
        {"analyze_image", fifo.string()},
        {"analyze_video", "/dev/zero"},
        {"analyze_video", fifo.string()},
    };
    for (const Case& c : cases) {
        // The work runs in a child process because the alarm and the address cap stay in force for
        // the life of the process. The answer comes back as text, next to the peak memory.
        const fakes::ChildRun run = fakes::run_measuring_memory([&] {
            // A read that never ends (/dev/zero taken whole) or never begins (a FIFO
            // without a writer) ends the child rather than the test run.
            ::alarm(120);
            // 2 GiB above the current mapping leaves ample room for normal work, yet stops an
            // endless read long before the machine suffers.
            limit_address_space_to_more_than_now(2ull << 30);
            const Json result = c.tool == "analyze_image" ? analyze_image(c.path, "q") : analyze_video(c.path, "q");
            return result.dump();
        });
        EXPECT_EQ(run.text, Json({{"success", false}, {"error", "Not a regular file: " + c.path}}).dump())
            << c.tool << " " << c.path;
        // The bound is 100 MiB, far below the cap. It catches a tool that gives the right error
        // but reads a lot before it does.
        EXPECT_LT(run.peak_kib, 100u * 1024) << c.tool << " " << c.path << ": peak resident KiB";
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(VisionFixture, AnImagePastTheMediaBoundIsRefusedUnread) {
    const fs::path big = home.path() / "big.png";
    write_bytes(big, "");
    // One byte past the bound is the smallest size that must be refused. resize_file needs an
    // existing file, hence the empty write before it.
    fs::resize_file(big, llm::kMediaFileBytes + 1);  // sparse: nothing to write
    // This message carries the resolved path, unlike the "not found" messages, which repeat the
    // name as given.
    EXPECT_EQ(
        analyze_image("big.png", "q").dump(),
        Json({{"success", false}, {"error", "Image too large: " + big.string() + " holds more than 20MB. Max 20MB."}})
            .dump());
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(VisionFixture, ServiceFailuresBecomeFailureRecords) {
    write_bytes(home.path() / "a.png", "a");
    // The status code has to survive into the error text, so that a user can tell a service
    // failure from a bad file.
    server.push(Reply::json(500, Json{{"error", {{"message", "boom"}}}}));
    const Json failed = analyze_image("a.png", "q");
    EXPECT_EQ(failed["success"], false);
    EXPECT_NE(failed["error"].get<std::string>().find("500"), std::string::npos) << failed.dump();

    // A 200 status alone is not success: a reply without choices has nothing to answer with.
    server.push(Reply::json(200, Json{{"id", "x"}, {"choices", Json::array()}}));
    EXPECT_EQ(analyze_image("a.png", "q")["success"], false);

    // A message whose content is null does count as success, and the null is handed on instead of
    // being turned into an empty string or an error.
    server.push(Reply::json(200, completion(nullptr)));
    const Json empty = analyze_image("a.png", "q");
    EXPECT_EQ(empty["success"], true);
    EXPECT_TRUE(empty["answer"].is_null());
}

// Replies answered with success in every shape: without a message the tool
// answers the vision texts' failure, otherwise the message's content as sent.
TEST_F(VisionFixture, EveryReplyShapeAndTheBodyItAnswers) {
    write_bytes(home.path() / "a.png", "a");
    // One expected body serves every reply shape, because the file and the question stay the same.
    // "YQ==" is the base64 form of the single byte 'a'.
    const Json expected = {
        {"model", "m1"},
        {"messages",
         Json::array({Json{{"role", "user"},
                           {"content", Json::array({Json{{"type", "image_url"},
                                                         {"image_url", {{"url", "data:image/png;base64,YQ=="}}}},
                                                    Json{{"type", "text"}, {"text", "q"}}})}}})},
        {"max_tokens", 8192}};
    for (const fakes::WholeReplyCase& c : fakes::whole_reply_cases()) {
        SCOPED_TRACE(c.name);
        server.push(Reply::json(200, c.body));
        // Taken before the call, the count is also the index of the request that the call is about
        // to make.
        const std::size_t sent = server.request_count();
        const Json result = analyze_image("a.png", "q");
        // Two failures are told apart: no choices at all, and a choice without a message. In the
        // remaining shapes the content is returned untouched, so a list of content parts stays a
        // list and anything else is null.
        if (fakes::holds_no_message(c.shape)) {
            EXPECT_EQ(result, (Json{{"success", false},
                                    {"error", fakes::holds_no_choices(c.shape)
                                                  ? "The vision model's reply holds no choices"
                                                  : "The vision model's reply holds no message"}}));
        } else {
            EXPECT_EQ(result["success"], true) << result;
            EXPECT_EQ(result["answer"],
                      c.shape == fakes::ReplyShape::ContentParts ? fakes::content_parts() : Json(nullptr));
        }
        ASSERT_EQ(server.request_count(), sent + 1);
        // Compares the raw body with the project's own serialiser, so spacing and escapes must
        // match too, not just the values.
        EXPECT_EQ(server.request(sent).body, common::dumps(expected));
    }
}

// Where each service mode sends a vision question. Self-hosted keeps the screen
// and the key with the user's own endpoint.
TEST(VisionSettings, EachServiceModeSendsToItsOwnPlace) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string base, key, model;
    };
    // The first case has no model set and gets the default. In the second, the user's own URL wins
    // although a proxy URL is present. In the third, direct mode changes only the model: place and
    // key are still the proxy's, and neither of the other two keys is used. Each base URL gains
    // "/v1".
    const Case cases[] = {
        {{{"FERROLT_PROXY_URL", "https://proxy.test"}, {"FERROLT_API_KEY", "fk"}},
         "https://proxy.test/v1",
         "fk",
         "ferrolt-zid"},
        {{{"VANTU_LLM_URL", "http://127.0.0.1:8000"},
          {"VANTU_API_KEY", "own"},
          {"VANTU_MODEL", "local"},
          {"FERROLT_PROXY_URL", "https://proxy.test"}},
         "http://127.0.0.1:8000/v1",
         "own",
         "local"},
        {{{"USE_DIRECT_API", "true"},
          {"ORCHESTRATOR_API_KEY", "ok"},
          {"SWARM_API_KEY", "sk"},
          {"ORCHESTRATOR_MODEL", "claude"},
          {"FERROLT_PROXY_URL", "https://proxy.test"},
          {"FERROLT_API_KEY", "fk"}},
         "https://proxy.test/v1",
         "fk",
         "claude"},
    };
    for (const Case& c : cases) {
        auto vars = c.env;
        // The settings are computed from the case's map instead of the process environment. A name
        // that is not in the map reads as unset, so variables in the tester's shell can't change
        // the outcome.
        const engine::Settings s =
            engine::compute_settings([vars](const std::string& name) -> std::optional<std::string> {
                auto it = vars.find(name);
                if (it == vars.end()) return std::nullopt;
                return it->second;
            });
        const VisionSettings v = vision_settings_for(s);
        EXPECT_EQ(v.base_url, c.base);
        EXPECT_EQ(v.api_key(), c.key);
        EXPECT_EQ(v.model, c.model);
    }
}

// The screenshot goes whole to the model; the answer is cut for the message.
TEST(ScreenshotAndAnalyze, SendsTheScreenAndShortensTheMessage) {
    fakes::TempHome home;
    // The display has to exist before the window and the controller, which need a screen to
    // connect to. Locals are destroyed in reverse order, so the server goes after both of them.
    testing::Xvfb server_display;
    testing::RecordingWindow window;
    testing::FreshController controller;
    portable_settings().pause_seconds = 0;
    register_desktop_tools();
    FakeModelServer server;
    set_vision_settings_for_tests(VisionSettings{server.base_url(), [] { return std::string("k"); }, "m"});
    const std::string long_answer(250, 'w');
    server.push(Reply::json(200, completion(long_answer)));
    const Json result = tools::execute_tool("screenshot_and_analyze", Json{{"question", "What is shown?"}});
    // Cleared before the first assertion, because a failing ASSERT returns at once and would leave
    // the override behind for later tests.
    set_vision_settings_for_tests(std::nullopt);
    ASSERT_EQ(result["success"], true) << result.dump();
    EXPECT_EQ(result["answer"], long_answer);
    // Only the message is shortened, to 100 characters and three dots. The answer keeps all 250.
    EXPECT_EQ(result["message"], "Screenshot analyzed: " + std::string(100, 'w') + "...");
    const std::string url = server.request(0).json()["messages"][0]["content"][0]["image_url"]["url"];
    const std::string prefix = "data:image/png;base64,";
    // The decoding below cuts off exactly this prefix, so the test must stop here if it is not
    // there.
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    const fs::path sent = home.path() / "sent.png";
    write_bytes(sent, common::base64_decode(url.substr(prefix.size())));
    // Decoding the sent bytes proves that they form a readable PNG, and the size shows that the
    // screen was neither cropped nor scaled.
    const RgbImage image = read_png(sent.string());
    EXPECT_EQ(image.width, testing::kScreenWidth);
    EXPECT_EQ(image.height, testing::kScreenHeight);
}

}  // namespace
}  // namespace vantu::desktop
