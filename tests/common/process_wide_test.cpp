/*
 * Checks that a process-wide slot is picked by its type and tag together, and that the guarded
 * value behind such a slot can be set, emptied, made on demand and changed under its lock.
 */
#include "common/process_wide.hpp"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vantu::common {
namespace {

TEST(ProcessWideTest, OneInstancePerTagEvenForTheSameType) {
    // The tags are declared right here and need no definition: only their identity tells one slot
    // from another.
    auto& first = process_wide<std::optional<std::string>, struct FirstSlot>();
    auto& again = process_wide<std::optional<std::string>, struct FirstSlot>();
    auto& other = process_wide<std::optional<std::string>, struct OtherSlot>();
    EXPECT_EQ(&first, &again);
    EXPECT_NE(&first, &other);
    first.set("set");
    EXPECT_EQ(again.get(), "set");
    EXPECT_FALSE(other.get().has_value());
    first.reset();
    EXPECT_FALSE(again.get().has_value());
}

TEST(ProcessWideTest, GetOrMakeMakesOnlyWhileEmpty) {
    Guarded<std::shared_ptr<int>> slot;
    int made = 0;
    auto make = [&] {
        ++made;
        return std::make_shared<int>(made);
    };
    const auto a = slot.get_or_make(make);
    const auto b = slot.get_or_make(make);
    EXPECT_EQ(a, b);
    EXPECT_EQ(made, 1);
    slot.reset();
    // The made value is the running count, so 2 proves a second call after the reset, while 40
    // below comes from set.
    EXPECT_EQ(*slot.get_or_make(make), 2);
    slot.set(std::make_shared<int>(40));
    EXPECT_EQ(*slot.get_or_make(make), 40);
    EXPECT_EQ(made, 2);
}

TEST(ProcessWideTest, WithHoldsTheLockForTheWholeChange) {
    Guarded<std::vector<int>> slot;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&slot, t] {
            // Unguarded push_back calls from eight threads would race; all 8 * 1000 elements
            // survive only if calls exclude each other.
            for (int i = 0; i < 1000; ++i) slot.with([&](std::vector<int>& values) { values.push_back(t); });
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(slot.with([](const std::vector<int>& values) { return values.size(); }), 8000u);
}

}  // namespace
}  // namespace vantu::common
