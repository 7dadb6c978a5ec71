// Runs the chat node with the console callbacks against the endpoint it is
// given, then prints the end status on a last line the tests read.
//
//   chat_driver BASE_URL TASK [TOOLS_JSON]
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/chat_component.hpp"
#include "ui/terminal.hpp"

namespace {

class ReportingCallbacks : public vantu::chat::ChatCallbacks {
public:
    std::string status = "none";
    void on_conversation_end(const std::string& end_status, int turns, const vantu::Json& messages) override {
        ChatCallbacks::on_conversation_end(end_status, turns, messages);
        status = end_status;
    }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace vantu;
    if (argc < 3) {
        std::cerr << "usage: chat_driver BASE_URL TASK [TOOLS_JSON]\n";
        return 2;
    }
    Json tools = argc > 3 ? Json::parse(argv[3]) : Json::array();
    auto callbacks = std::make_shared<ReportingCallbacks>();
    chat::MultiTurnChat node(std::nullopt, std::string(argv[1]), "fake-model", tools, chat::kDefaultMaxTurns,
                             std::nullopt, callbacks);
    engine::SharedStore shared;
    shared.set("task", std::string(argv[2]));
    try {
        node.run(shared);
    } catch (const std::exception& failure) {
        ui::print_out(std::string("driver error: ") + failure.what() + "\n");
        return 1;
    }
    ui::print_out("status: " + callbacks->status + "\n");
    return 0;
}
