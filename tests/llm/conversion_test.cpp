// Chat-completions request preparation, the client's construction per service
// mode, image and video messages, and the task router.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "llm/llm_router.hpp"
#include "llm/orchestrator_client.hpp"

namespace vantu::llm {
namespace {

using OC = OrchestratorClient;

// A literal that is not valid JSON throws here and fails the test at once, so a typing slip cannot
// pass as a null value in a later comparison.
Json j(const char* text) { return Json::parse(text); }

// ---- chat-completions preparation ---------------------------------------------

TEST(OpenAiConversion, MessagesByRole) {
    // Ten records go in and eight come out. Role names are matched by exact case, so "User" is
    // dropped just like the record without a role. The others cover optional fields: a timestamp,
    // a tool result's name, and empty tool_calls or reasoning_content must all vanish on the way.
    const Json input = j(R"([
        {"role": "system", "content": "sys"},
        {"role": "user", "content": [{"type": "text", "text": "hi"}], "timestamp": "t"},
        {"role": "assistant", "content": "", "tool_calls": [{"id": "1", "type": "function",
            "function": {"name": "bash", "arguments": "{}"}}], "reasoning_content": "why"},
        {"role": "assistant", "content": "plain", "tool_calls": [], "reasoning_content": ""},
        {"role": "assistant"},
        {"role": "tool", "name": "bash", "content": "out"},
        {"role": "tool", "tool_call_id": "1", "content": null},
        {"role": "system"},
        {"role": "User", "content": "dropped"},
        {"content": "no role"}
    ])");
    // Compared after the call, to show that the conversion builds a new list and leaves the
    // caller's conversation as it was.
    const Json copy = input;
    // An assistant record without text gets a null content, while a system record without text
    // gets a string. A tool result that carries no id still has the tool_call_id key, with null as
    // its value.
    const Json expected = j(R"([
        {"role": "system", "content": "sys"},
        {"role": "user", "content": [{"type": "text", "text": "hi"}]},
        {"role": "assistant", "content": null, "tool_calls": [{"id": "1", "type": "function",
            "function": {"name": "bash", "arguments": "{}"}}], "reasoning_content": "why"},
        {"role": "assistant", "content": "plain"},
        {"role": "assistant", "content": null},
        {"role": "tool", "tool_call_id": null, "content": "out"},
        {"role": "tool", "tool_call_id": "1", "content": null},
        {"role": "system", "content": ""}
    ])");
    // Comparing dumped text makes the order of the keys count, and keeps a null member distinct
    // from an absent one.
    EXPECT_EQ(OC::convert_messages_to_openai(input).dump(), expected.dump());
    EXPECT_EQ(input, copy);
    // A list element that is not an object is refused, not skipped like an unknown role.
    // StreamCallDoesNoWork below uses the same kind of input to provoke its error.
    EXPECT_THROW(OC::convert_messages_to_openai(j(R"(["text"])")), std::invalid_argument);
}

TEST(OpenAiConversion, ToolsKeepOnlyFunctions) {
    const Json fn = j(R"({"type": "function", "function": {"name": "a"}})");
    // The result is null, not an empty array, whenever no function tool is left: with no list,
    // with an empty list, and with a list whose entries are all filtered out. The entry
    // {"function": {}} goes because it lacks the type.
    EXPECT_TRUE(OC::prepare_openai_tools(nullptr).is_null());
    EXPECT_TRUE(OC::prepare_openai_tools(Json::array()).is_null());
    EXPECT_TRUE(OC::prepare_openai_tools(j(R"([{"type": "other"}, {"function": {}}])")).is_null());
    EXPECT_EQ(OC::prepare_openai_tools(Json::array({j(R"({"type": "x"})"), fn})), Json::array({fn}));
}

// ---- construction per service mode ---------------------------------------------

ModelSettings mode(bool proxy, bool self_hosted, std::optional<std::string> user_key) {
    // orchestrator_api_key is left unset on purpose, so that a test of direct mode can add it
    // itself. The key callback holds its own copy of user_key and stays valid after this function
    // returns.
    ModelSettings s;
    s.use_ferrolt_proxy = proxy;
    s.use_self_hosted = self_hosted;
    s.orchestrator_base_url = "http://127.0.0.1:9/v1";
    s.orchestrator_model = "orchestrator-model";
    s.swarm_base_url = "http://127.0.0.1:9/v1";
    s.swarm_model = "swarm-model";
    s.user_key = [user_key] { return user_key; };
    return s;
}

TEST(OrchestratorClientConstruction, PerMode) {
    const OrchestratorClient self_hosted(mode(false, true, std::nullopt));
    // Self-hosted mode counts as proxy use although use_ferrolt_proxy is false here. What the flag
    // tells is that requests go through the chat-completions client, so exactly one of the two
    // clients is set.
    EXPECT_TRUE(self_hosted.use_proxy());
    EXPECT_TRUE(self_hosted.openai_client());
    EXPECT_FALSE(self_hosted.client());
    EXPECT_EQ(self_hosted.model(), "orchestrator-model");

    EXPECT_NO_THROW(OrchestratorClient(mode(false, true, "")));
    EXPECT_NO_THROW(OrchestratorClient(mode(true, false, "key")));
    // A key callback that returns no value and one that returns an empty key must lead to the same
    // message, since neither means a signed-in user.
    for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
        // The exception is caught by hand because its wording is checked as well. FAIL() covers
        // the case where the constructor returns normally.
        try {
            OrchestratorClient client(mode(true, false, none));
            FAIL() << "proxy mode needs the user's key";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Not authenticated. Run 'vantu login' first.");
        }
    }

    ModelSettings direct = mode(false, false, std::nullopt);
    try {
        OrchestratorClient client(direct);
        FAIL() << "direct mode needs ORCHESTRATOR_API_KEY";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "API key not set. Use default proxy mode or set ORCHESTRATOR_API_KEY");
    }
    // The same settings object is used again with this one field added, which shows that the
    // missing key alone caused the failure above. The client pointers are now the reverse of
    // self-hosted mode.
    direct.orchestrator_api_key = "sk-ant";
    const OrchestratorClient anthropic(direct);
    EXPECT_FALSE(anthropic.use_proxy());
    EXPECT_TRUE(anthropic.client());
    EXPECT_FALSE(anthropic.openai_client());
}

TEST(OrchestratorClientConstruction, StreamCallDoesNoWork) {
    const OrchestratorClient client(mode(false, true, std::nullopt));
    // Nothing listens on port 9; an unconvertible conversation is only noticed when pulled.
    EventStream stream = client.chat_completion_stream(j(R"([42])"), nullptr);
    // The conversion runs on this first pull, and its exception arrives as an Error event instead
    // of leaving next(). The check with rfind at position 0 is a "starts with" test, as the rest
    // of the text comes from the converter.
    const auto first = stream.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, StreamEventType::Error);
    EXPECT_EQ(first->error.rfind("Message conversion error: ", 0), 0u) << first->error;
}

// ---- image and video messages ----------------------------------------------------

class MediaMessages : public ::testing::Test {
protected:
    // It must stay declared before dir: members are initialised in order of declaration, and dir
    // is read from it.
    fakes::TempDir temp{"vantu-media"};
    const std::filesystem::path dir = temp.path();
    // The dot in the folder name is there for the "my.photos/shot" case, where looking for the
    // last dot of the whole path would find a false extension.
    void SetUp() override { std::filesystem::create_directories(dir / "my.photos"); }
    std::string file(const std::string& name, const std::string& bytes) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the bytes are on disk before the path is handed out.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    }
    // The value of "type" is also the name of the member that holds the URL, so one lookup serves
    // both kinds: "image_url" leads to part["image_url"]["url"], and "video_url" likewise.
    static std::string url_of(const Json& message) {
        const Json& part = message["content"][0];
        return part[part["type"].get<std::string>()]["url"];
    }
};

TEST_F(MediaMessages, MediaTypeFromTheExtension) {
    struct Case {
        std::string name;
        bool video;
        std::string type;
    };
    // Upper-case extensions are folded. Images with an unlisted or missing extension fall back to
    // image/png, and the unlisted video extension gives video/mp4. The name ".gif" has no
    // extension, because its leading dot starts the file name.
    for (const Case& c : std::vector<Case>{{"photo.JPG", false, "image/jpeg"},
                                           {"a.jpeg", false, "image/jpeg"},
                                           {"a.gif", false, "image/gif"},
                                           {"a.webp", false, "image/webp"},
                                           {"scan.tiff", false, "image/png"},
                                           {".gif", false, "image/png"},
                                           {"noext", false, "image/png"},
                                           {"my.photos/shot", false, "image/png"},
                                           {"clip.MOV", true, "video/quicktime"},
                                           {"c.avi", true, "video/x-msvideo"},
                                           {"c.webm", true, "video/webm"},
                                           {"clip.mkv", true, "video/mp4"}}) {
        const std::string path = file(c.name, "hi");
        const Json message = c.video ? OC::create_video_message(path, "q") : OC::create_image_message(path, "q");
        // The two bytes of "hi" encode to "aGk=", with one padding sign, so the check covers the
        // encoding along with the media type.
        EXPECT_EQ(url_of(message), "data:" + c.type + ";base64,aGk=") << c.name;
    }
}

TEST_F(MediaMessages, RecordShape) {
    // A file without bytes is no error: the data URL simply ends after its comma. The text part is
    // present even when the question is blank, and it follows the image.
    const Json message = OC::create_image_message(file("a.png", ""), "");
    EXPECT_EQ(message.dump(),
              R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,"}},)"
              R"({"type":"text","text":""}]})");
    const Json video = OC::create_video_message(file("v.mp4", "x"), "What?");
    EXPECT_EQ(video["content"][0]["type"], "video_url");
    EXPECT_EQ(video["content"][1]["text"], "What?");
}

TEST_F(MediaMessages, Failures) {
    const std::string missing = (dir / "none.png").string();
    try {
        OC::create_image_message(missing, "q");
        FAIL();
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Image not found: " + missing);
    }
    try {
        // The message repeats the path as it was given, without making it absolute.
        OC::create_video_message("rel/none.mp4", "q");
        FAIL();
    } catch (const FileNotFoundError& e) {
        EXPECT_STREQ(e.what(), "Video not found: rel/none.mp4");
    }
    // The link itself exists but its target does not, so the lookup has to follow links to report
    // the file as not found.
    std::filesystem::create_symlink(dir / "gone", dir / "dangling.png");
    EXPECT_THROW(OC::create_image_message((dir / "dangling.png").string(), "q"), FileNotFoundError);
    // A folder passes an existence check, so its failure comes from reading and has another type
    // than that of a missing file.
    EXPECT_THROW(OC::create_image_message((dir / "my.photos").string(), "q"), std::system_error);
}

// ---- task router -------------------------------------------------------------------

TEST(LLMRouter, RoutesEverythingToTheSwarm) {
    LLMRouter router(mode(true, false, "key"));
    EXPECT_EQ(router.current_model(), "swarm");
    // No reason is available until the first call of route().
    EXPECT_FALSE(router.last_decision_reason());
    const RoutingDecision expected{"swarm", "All tasks handled by Swarm worker swarm", "high"};
    EXPECT_EQ(router.route(""), expected);
    // The history and the tools are optional pointers. Passing them must not change the decision,
    // which is compared as a whole with the one made without them.
    const Json history = Json::array();
    const std::vector<std::string> tools = {"bash"};
    EXPECT_EQ(router.route("Fix it", &history, &tools), expected);
    // The stored reason says "routed to" while the returned decision says "handled by". They are
    // two separate texts, and both are checked word for word.
    EXPECT_EQ(router.last_decision_reason(), "All tasks routed to Swarm worker swarm");
    // The answer is false even though the current model, "orchestrator", differs from the
    // decision's "swarm".
    EXPECT_FALSE(router.should_switch_model("orchestrator", expected));
    EXPECT_EQ(router.get_model_display_name(""), "Deded E2");
    EXPECT_EQ(router.get_model_icon("swarm"), "🔧");
    // Unlike the orchestrator client, the router asks for the user's key in direct mode too.
    // Self-hosted mode needs none, as the demonstration below shows.
    EXPECT_THROW(LLMRouter(mode(true, false, std::nullopt)), std::invalid_argument);
    EXPECT_THROW(LLMRouter(mode(false, false, "")), std::invalid_argument) << "direct mode needs the user's key too";
}

TEST(LLMRouter, Demonstration) {
    std::ostringstream proxy, self_hosted;
    run_router_demonstration(mode(true, false, "key"), proxy);
    run_router_demonstration(mode(false, true, std::nullopt), self_hosted);
    // Each of the three sample tasks prints this same line, blank line included. The model name is
    // padded so that the bars line up: 8 characters plus 8 spaces, or 11 plus 5 for the
    // self-hosted name.
    const std::string reason = "   Reason: All tasks handled by Swarm worker swarm (high confidence)\n\n";
    EXPECT_EQ(proxy.str(),
              "LLM Router Test Cases:\n\n"
              "🔧 Deded E2        | Fix the React navbar component\n" +
                  reason + "🔧 Deded E2        | Add a blue button to the homepage\n" + reason +
                  "🔧 Deded E2        | Write a SQL query to get all users\n" + reason);
    EXPECT_EQ(
        self_hosted.str().rfind("LLM Router Test Cases:\n\n🧠 Vantu GLM-5     | Fix the React navbar component\n", 0),
        0u)
        << self_hosted.str();
}

// The process-wide router reads the process configuration: a stored sign-in is looked
// for under HOME, so HOME points at an empty folder here.
TEST(LLMRouter, ProcessRouterIsMadeOnceAfterAFailedTry) {
    // The guards need names: as unnamed temporaries they would be destroyed before the first call.
    // The test also needs a process in which no earlier code has made the router, otherwise the
    // first call has nothing left to fail on.
    const fakes::TempHome home("vantu-router");
    const fakes::ScopedEnv no_llm_url{"VANTU_LLM_URL", std::nullopt};
    const fakes::ScopedEnv no_direct_api{"USE_DIRECT_API", std::nullopt};
    const fakes::ScopedEnv no_key{"FERROLT_API_KEY", std::nullopt};
    // The failed construction must leave nothing behind, so that the next call tries again with
    // the key that is set by then.
    EXPECT_THROW(route_task("first"), std::invalid_argument);
    const fakes::ScopedEnv key{"FERROLT_API_KEY", "k"};
    const RoutingDecision decision = route_task("second");
    EXPECT_EQ(decision.model, "swarm");
    EXPECT_EQ(&get_router(), &get_router());
    // The reason left by route_task("second") is visible here, so both functions work on the one
    // router object.
    EXPECT_EQ(get_router().last_decision_reason(), "All tasks routed to Swarm worker swarm");
}

}  // namespace
}  // namespace vantu::llm
