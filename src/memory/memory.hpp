#pragma once
// Long-lived Markdown notes: a global scope under ~/.vantu/memory and one scope
// per project under ~/.vantu/projects/<ProjectHash>/memory, one file per topic,
// mirrored to the backend memory service while the user is signed in. This
// header gathers the component: the store interface and its two stores, the
// sync, the memory tools and the system prompt's memory block.
#include <optional>
#include <string>

#include "memory/api_memory_store.hpp"
#include "memory/backend_memory_sync.hpp"
#include "memory/file_memory_store.hpp"
#include "memory/memory_store.hpp"
#include "memory/memory_tools.hpp"

namespace vantu::memory {

// The memory block of the system prompt: the global topic "MEMORY" (first 100
// lines) and the project's (first 200 lines); empty when both are empty.
std::string load_memories_for_prompt(MemoryStore& store, const std::optional<std::string>& project_path = std::nullopt);

}  // namespace vantu::memory
