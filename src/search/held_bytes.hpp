#pragma once
// The bound in bytes on what one search gathers for its result (grep's records,
// glob's paths), whatever count the caller asks for: each entry is charged its
// text and a fixed share for what holding it costs beside the text.
#include <cstddef>
#include <string>

namespace vantu::search {

class HeldBytes {
public:
    static constexpr std::size_t kBound = 32u << 20;

    // `entry_share`: what one entry costs beside its text.
    explicit HeldBytes(std::size_t entry_share) : entry_share_(entry_share) {}

    // Counts one more entry of `text_bytes`; false (and nothing counted) when it
    // would pass the bound, which ends the gathering.
    bool hold_entry(std::size_t text_bytes) { return hold(text_bytes + entry_share_); }
    // Counts `bytes` more for an entry already held; false as hold_entry.
    bool hold(std::size_t bytes);
    // An entry of `text_bytes` let go again.
    void release_entry(std::size_t text_bytes);

    // Whether an entry or bytes were refused.
    bool full() const { return full_; }
    // What was refused for, as a result's warning says it: "the 32 MiB one search may hold".
    static std::string bound_text();

private:
    std::size_t entry_share_;
    std::size_t held_ = 0;
    bool full_ = false;
};

}  // namespace vantu::search
