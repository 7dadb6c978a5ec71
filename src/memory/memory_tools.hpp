#pragma once
// The four memory tools the model keeps its notes with (memory_read,
// memory_write, memory_search, memory_list) and their binding to a store and
// the current project. Each checks its arguments in a fixed order and answers a
// ToolResult record; none raises for bad input.
#include <memory>
#include <optional>
#include <string>

#include "memory/memory_store.hpp"

namespace vantu::memory {

// Binds the store and project path the tools use until the next call.
void init_memory_tools(std::shared_ptr<MemoryStore> store,
                       const std::optional<std::string>& project_path = std::nullopt);
std::shared_ptr<MemoryStore> bound_memory_store();
std::optional<std::string> bound_memory_project();

// Arguments as the dispatcher hands them (an object of the accepted names).
Json memory_read(const Json& args);
Json memory_write(const Json& args);
Json memory_search(const Json& args);
Json memory_list(const Json& args);

// Registers the four tools with the tool registry.
void register_memory_tools();

}  // namespace vantu::memory
