/*
 * Passes the session store's events on to the account mirror. Each event asks get_backend_sync for
 * the mirror at that moment, so a mirror that could not be had earlier is picked up by a later
 * event. The pointer is kept once obtained, and one listener object serves the whole process.
 */
#include "sessions/mirror_listener.hpp"

#include <atomic>
#include <exception>

#include "account/backend_sync.hpp"

namespace vantu::sessions {

namespace {

// An event that finds no mirror is dropped; the next one tries to get it again.
class AccountMirrorListener : public MessageListener {
public:
    void session_started(const std::string& project_path, const std::string& session_id,
                         const std::optional<std::string>& model) override {
        if (account::BackendSync* mirror = get_backend_sync()) {
            mirror->create_conversation(session_id, project_path, std::nullopt, model);
        }
    }
    void message_saved(const std::string& project_path, const std::string& session_id, const llm::ChatMessage& message,
                       const std::optional<std::string>& model) override {
        // The sign-in test comes before to_stored_json, so no stored form is built for a message
        // that will not be passed on.
        if (account::BackendSync* mirror = get_backend_sync(); mirror && mirror->is_authenticated()) {
            mirror->add_message(session_id, project_path, message.to_stored_json(), model);
        }
    }
    void title_updated(const std::string&, const std::string& session_id, const std::string& title) override {
        if (account::BackendSync* mirror = get_backend_sync()) mirror->update_conversation_title(session_id, title);
    }
};

}  // namespace

MessageListener& account_mirror_listener() {
    static MessageListener* listener = new AccountMirrorListener();
    return *listener;
}

account::BackendSync* get_backend_sync() {
    // Only a successful result is stored, so null keeps meaning "not yet obtained". Threads
    // arriving together may each call get_sync; the atomic lets them read and set the pointer
    // without a lock.
    static std::atomic<account::BackendSync*> mirror{nullptr};
    account::BackendSync* current = mirror.load();
    if (current == nullptr) {
        try {
            current = &account::get_sync();
            mirror.store(current);
        } catch (const std::exception&) {
            return nullptr;  // tried again at the next call
        }
    }
    return current;
}

}  // namespace vantu::sessions
