#pragma once
// The stored sign-in, ~/.vantu/auth.json (access_token, refresh_token, user,
// optional api_key): its one reader and its writers. Every writer holds one lock
// file, ~/.vantu/.auth.json.lock, around read, change and rename, so a sign-in,
// a logout, a key provisioning and the token refreshes of the background
// uploaders never undo each other.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"

namespace vantu::engine {

using StoredAuth = Json;  // the record as stored

std::filesystem::path auth_file();       // ~/.vantu/auth.json
std::filesystem::path auth_lock_file();  // ~/.vantu/.auth.json.lock

// The stored record, read afresh at every call; none when the file is missing,
// unreadable, not a JSON object, or its access_token is missing or empty.
// Never throws.
std::optional<StoredAuth> get_stored_auth();

// Replaces the file with exactly `record` (indent 2, ASCII), mode 0600, in a
// 0700 folder created when missing. Throws std::runtime_error; a failed save
// leaves the earlier file whole and no temporary file behind.
void save_auth(const StoredAuth& record);

// Deletes the file when it exists; throws std::runtime_error when it cannot.
void clear_auth();

// Adds `api_key` to the stored record, but only while the file still holds the
// sign-in `signed_in` was read from (same access or refresh token): a key must
// never land in a later sign-in's record. True when written; throws
// std::runtime_error when the write fails.
bool store_api_key(const StoredAuth& signed_in, const std::string& api_key);

struct TokenPair {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    bool operator==(const TokenPair&) const = default;
};

// The pair as the file holds it now: none when the file is missing, unreadable,
// not valid JSON or not an object. A member that is absent or not text reads as none.
std::optional<TokenPair> read_stored_tokens();

enum class RewriteOutcome { Written, FileGone, Superseded, Failed };
struct RewriteResult {
    RewriteOutcome outcome = RewriteOutcome::Failed;
    TokenPair file_pair;  // Superseded: the pair the file holds instead
    std::string error;    // Failed: why
};

// Writes a refreshed pair into the file, keeping every other member, but only
// while the file still holds `used_refresh_token`. Never creates the file or
// its folder. Never throws.
RewriteResult rewrite_tokens(const std::string& used_refresh_token, const TokenPair& fresh);

// The tokens the background uploaders hold in memory, loaded from the stored
// sign-in while none is held, and their refresh. One holder serves the whole
// process (shared_token_holder()), so the conversation mirror and the memory
// sync never spend one refresh token twice; the credentials lock, held across
// the whole exchange, does the same for other processes.
class TokenHolder {
public:
    // The held access token when non-empty; else loads the file and answers
    // what is held then (none, or the file's value, which may be empty).
    std::optional<std::string> access_token();
    TokenPair held() const;
    // Takes the file's pair; a missing, unreadable or malformed file (or JSON
    // that is not an object) leaves the held pair as it is.
    void load();

    enum class Refresh {
        SignedOut,       // the file is gone: tokens forgotten, nothing sent
        NoRefreshToken,  // nothing to exchange
        Adopted,         // a newer access token than the rejected one was at hand: taken, nothing sent
        ExchangeFailed,  // the backend issued no new pair (or the lock could not be taken; see error)
        Saved,           // new pair written and held
        SaveFailed,      // new pair held, the file could not take it (see error)
        Superseded,      // meanwhile a writer that bypassed the lock replaced the file: its pair taken
    };
    struct RefreshResult {
        Refresh outcome = Refresh::ExchangeFailed;
        std::string error;
        // Whether a usable access token is now held that the caller may retry with.
        bool usable = false;
        bool ok() const { return usable; }
    };
    // Called after the backend rejected `rejected_access_token`. Under this
    // holder's lock and the credentials lock it reads the file again: when the
    // file (or this holder) already has another access token, that one is
    // taken without a request; otherwise the file's refresh token goes through
    // `exchange` (which answers the new pair, or none when the exchange
    // failed) and the result is stored, all before the lock is let go.
    using Exchange = std::function<std::optional<TokenPair>(const std::string& refresh_token)>;
    RefreshResult refresh(const std::string& rejected_access_token, const Exchange& exchange);

private:
    void set(const TokenPair& pair);
    RefreshResult refresh_locked(const std::string& rejected_access_token, const Exchange& exchange);

    mutable std::mutex fields_;
    std::mutex refresh_lock_;
    TokenPair held_;
};

// The process-wide holder of the stored sign-in's tokens, never destroyed.
TokenHolder& shared_token_holder();

}  // namespace vantu::engine
