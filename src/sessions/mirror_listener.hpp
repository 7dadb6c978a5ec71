#pragma once
// The account mirror as a listener of the session store: whoever makes a store
// for the user's own conversations hands it this one.
#include "sessions/history_manager.hpp"

namespace vantu::account {
class BackendSync;
}

namespace vantu::sessions {

// Passes each event to the process-wide mirror as it comes. Never destroyed, so
// a store on a background thread may use it until the process ends.
MessageListener& account_mirror_listener();

// The conversation mirror, obtained on first use; nullptr while it cannot be had.
account::BackendSync* get_backend_sync();

}  // namespace vantu::sessions
