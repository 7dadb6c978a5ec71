#include "engine/credentials.hpp"

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"

namespace vantu::engine {

namespace fs = std::filesystem;

namespace {

bool folder_exists(const fs::path& dir) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The lock file sits in ~/.vantu and is created only when that folder exists,
// so a background writer never brings a signed-out data folder back.
std::unique_ptr<common::FileLock> lock_if_folder_exists() {
    if (!folder_exists(common::vantu_home())) return nullptr;
    return std::make_unique<common::FileLock>(auth_lock_file(), 0600);
}

// Replaces auth.json by a file ending in ".tmp" written beside it (whose making
// clears away what killed replacements left). The caller holds the lock; the
// folder must exist (nothing is created here).
void replace_auth_file(const StoredAuth& record) {
    common::replace_file(auth_file(), common::dumps_file(record), 0600);
}

enum class FileState { Missing, Unusable, Object };

FileState read_auth_object(StoredAuth& out) {
    std::error_code ec;
    const fs::path path = auth_file();
    if (!fs::exists(path, ec)) return ec ? FileState::Unusable : FileState::Missing;
    const auto content = common::read_file(path, common::kSettingsFileBytes);
    if (!content) return FileState::Unusable;
    bool ok = false;
    out = common::try_parse_json(*content, &ok);
    if (!ok || !out.is_object()) return FileState::Unusable;
    return FileState::Object;
}

std::optional<std::string> text_member(const StoredAuth& record, const char* name) {
    const auto it = record.find(name);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

TokenPair pair_of(const StoredAuth& record) {
    return {text_member(record, "access_token"), text_member(record, "refresh_token")};
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

fs::path auth_file() { return common::vantu_home() / "auth.json"; }
fs::path auth_lock_file() { return common::vantu_home() / ".auth.json.lock"; }

std::optional<StoredAuth> get_stored_auth() {
    StoredAuth record;
    if (read_auth_object(record) != FileState::Object) return std::nullopt;
    const auto token = record.find("access_token");
    if (token == record.end() || !common::is_truthy(*token)) return std::nullopt;
    return record;
}

void save_auth(const StoredAuth& record) {
    const fs::path dir = common::vantu_home();
    common::ensure_dir(dir, 0700);
    ::chmod(dir.c_str(), 0700);  // a folder owned by someone else keeps its mode; the save goes on
    common::FileLock lock(auth_lock_file(), 0600);
    replace_auth_file(record);
}

void clear_auth() {
    const auto lock = lock_if_folder_exists();
    const fs::path path = auth_file();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw common::os_error(path, errno);
}

bool store_api_key(const StoredAuth& signed_in, const std::string& api_key) {
    const auto lock = lock_if_folder_exists();
    if (!lock) return false;
    StoredAuth current;
    if (read_auth_object(current) != FileState::Object) return false;
    const TokenPair now = pair_of(current);
    const TokenPair then = pair_of(signed_in);
    const bool same_sign_in = (non_empty(now.access_token) && now.access_token == then.access_token) ||
                              (non_empty(now.refresh_token) && now.refresh_token == then.refresh_token);
    if (!same_sign_in) return false;
    current["api_key"] = api_key;
    replace_auth_file(current);
    return true;
}

std::optional<TokenPair> read_stored_tokens() {
    StoredAuth record;
    if (read_auth_object(record) != FileState::Object) return std::nullopt;
    return pair_of(record);
}

namespace {

// The rewrite proper; the caller holds the credentials lock in an existing folder.
RewriteResult rewrite_tokens_locked(const std::string& used_refresh_token, const TokenPair& fresh) {
    RewriteResult result;
    try {
        StoredAuth record;
        const FileState state = read_auth_object(record);
        if (state == FileState::Missing) {
            result.outcome = RewriteOutcome::FileGone;
            return result;
        }
        if (state == FileState::Unusable) throw std::runtime_error("the credentials file holds no JSON object");
        const TokenPair current = pair_of(record);
        if (current.refresh_token != used_refresh_token) {
            result.outcome = RewriteOutcome::Superseded;
            result.file_pair = current;
            return result;
        }
        const auto as_json = [](const std::optional<std::string>& t) {
            return t ? StoredAuth(*t) : StoredAuth(nullptr);
        };
        record["access_token"] = as_json(fresh.access_token);
        record["refresh_token"] = as_json(fresh.refresh_token);
        replace_auth_file(record);
        result.outcome = RewriteOutcome::Written;
    } catch (const std::exception& e) {
        result.outcome = RewriteOutcome::Failed;
        result.error = e.what();
    }
    return result;
}

}  // namespace

RewriteResult rewrite_tokens(const std::string& used_refresh_token, const TokenPair& fresh) {
    try {
        const auto lock = lock_if_folder_exists();
        if (!lock) return {RewriteOutcome::FileGone, {}, {}};
        return rewrite_tokens_locked(used_refresh_token, fresh);
    } catch (const std::exception& e) {
        return {RewriteOutcome::Failed, {}, e.what()};
    }
}

std::optional<std::string> TokenHolder::access_token() {
    {
        std::lock_guard guard(fields_);
        if (non_empty(held_.access_token)) return held_.access_token;
    }
    load();
    std::lock_guard guard(fields_);
    return held_.access_token;
}

TokenPair TokenHolder::held() const {
    std::lock_guard guard(fields_);
    return held_;
}

void TokenHolder::set(const TokenPair& pair) {
    std::lock_guard guard(fields_);
    held_ = pair;
}

void TokenHolder::load() {
    if (auto pair = read_stored_tokens()) set(*pair);
}

TokenHolder::RefreshResult TokenHolder::refresh(const std::string& rejected_access_token, const Exchange& exchange) {
    std::lock_guard serial(refresh_lock_);
    try {
        return refresh_locked(rejected_access_token, exchange);
    } catch (const std::exception& e) {
        // The credentials lock could not be taken: nothing was sent.
        RefreshResult result;
        result.outcome = Refresh::ExchangeFailed;
        result.error = e.what();
        return result;
    }
}

TokenHolder::RefreshResult TokenHolder::refresh_locked(const std::string& rejected_access_token,
                                                       const Exchange& exchange) {
    RefreshResult result;
    // Held across the exchange and the rewrite: a refresh in another process
    // waits here and then finds the pair this one wrote, instead of spending
    // the same refresh token a second time (which a rotating backend punishes
    // by revoking the whole sign-in).
    const auto lock = lock_if_folder_exists();
    StoredAuth record;
    const FileState state = lock ? read_auth_object(record) : FileState::Missing;
    if (state == FileState::Missing) {
        set({});
        result.outcome = Refresh::SignedOut;
        return result;
    }
    // The file is what every process shares: a pair written there by another
    // sign-in or refresh is newer than the one held.
    TokenPair current = held();
    if (state == FileState::Object) {
        current = pair_of(record);
        set(current);
    }
    if (non_empty(current.access_token) && *current.access_token != rejected_access_token) {
        result.outcome = Refresh::Adopted;
        result.usable = true;
        return result;
    }
    if (!non_empty(current.refresh_token)) {
        result.outcome = Refresh::NoRefreshToken;
        return result;
    }
    const auto fresh = exchange(*current.refresh_token);
    if (!fresh || !non_empty(fresh->access_token)) {
        result.outcome = Refresh::ExchangeFailed;
        return result;
    }
    const RewriteResult written = rewrite_tokens_locked(*current.refresh_token, *fresh);
    switch (written.outcome) {
        case RewriteOutcome::Written:
            set(*fresh);
            result.outcome = Refresh::Saved;
            result.usable = true;
            break;
        case RewriteOutcome::Failed:
            // The backend may already have retired the old refresh token: keep
            // the new pair in memory even though the file could not take it.
            set(*fresh);
            result.outcome = Refresh::SaveFailed;
            result.error = written.error;
            result.usable = true;
            break;
        case RewriteOutcome::FileGone:
            set({});
            result.outcome = Refresh::SignedOut;
            break;
        case RewriteOutcome::Superseded:
            set(written.file_pair);
            result.outcome = Refresh::Superseded;
            result.usable = non_empty(written.file_pair.access_token);
            break;
    }
    return result;
}

TokenHolder& shared_token_holder() {
    // Never destroyed: the uploaders' detached workers may use it at exit.
    static TokenHolder* holder = new TokenHolder();
    return *holder;
}

}  // namespace vantu::engine
