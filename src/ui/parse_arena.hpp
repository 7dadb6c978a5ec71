#pragma once
// Memory for parsing Markdown a piece at a time. The parser makes a node and a
// few small buffers for nearly every character of some texts and frees them all
// once the piece is laid out. Taken from the general heap, those short-lived
// blocks lie among the rows kept from earlier pieces, and each of the parser's
// allocations took longer the more pieces had been laid out before it. An arena
// hands out memory from blocks of its own and takes it all back between pieces,
// so the parser's work on a piece no longer depends on the pieces before it.
#include <cstddef>
#include <memory>
#include <vector>

struct cmark_mem;

namespace vantu::ui {

class ParseArena {
public:
    // The arena serves the allocator of the thread that makes it, until it ends.
    ParseArena();
    ~ParseArena();
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;

    // The allocator to give the parser and every node made for its tree.
    cmark_mem* mem();
    // Takes back all that was handed out, keeping the blocks for the next piece;
    // called once nothing taken from the arena is used any more.
    void reset();

    // The allocator's work: zeroed memory, a larger copy, a release. Memory the
    // arena did not hand out is passed on to the general heap.
    void* allocate(std::size_t bytes);
    void* reallocate(void* old, std::size_t bytes);
    void release(void* pointer);

private:
    struct Block {
        std::unique_ptr<std::byte[]> bytes;
        std::size_t size = 0;
    };
    bool owns(const void* pointer) const;
    std::byte* take(std::size_t bytes);

    std::vector<Block> blocks_;
    std::size_t current_ = 0;  // the block being filled
    std::size_t used_ = 0;     // bytes of it handed out
    std::byte* last_ = nullptr;
    ParseArena* previous_ = nullptr;
};

}  // namespace vantu::ui
