/*
 * Tallies bytes against a fixed bound, refusing what would pass it.
 */
#include "search/held_bytes.hpp"

#include <algorithm>

namespace vantu::search {

bool HeldBytes::hold(std::size_t bytes) {
    // Subtracting cannot wrap, since held_ stays within kBound; adding first could.
    if (bytes > kBound - held_) {
        full_ = true;
        return false;
    }
    held_ += bytes;
    return true;
}

// Stops at zero rather than wrapping; full_ stays set.
void HeldBytes::release_entry(std::size_t text_bytes) { held_ -= std::min(held_, text_bytes + entry_share_); }

std::string HeldBytes::bound_text() { return "the " + std::to_string(kBound >> 20) + " MiB one search may hold"; }

}  // namespace vantu::search
