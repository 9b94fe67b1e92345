#include "RequestDatabase/mapped_storage.hpp"

#include <sys/mman.h>

#include <new>

#include <boost/json/memory_resource.hpp>

namespace krl {

namespace {

class MappedBlockResource final : public boost::json::memory_resource {
    void* do_allocate(std::size_t bytes, std::size_t align) override {
        if (bytes < kMappedBlock) return ::operator new(bytes, std::align_val_t(align));
        // Populated at once: one call instead of a page fault per 4 KB, which
        // is what a block written from start to end would cost otherwise.
        void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        return block;
    }
    void do_deallocate(void* block, std::size_t bytes, std::size_t align) override {
        if (bytes < kMappedBlock) return ::operator delete(block, bytes, std::align_val_t(align));
        ::munmap(block, bytes);
    }
    bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

boost::json::storage_ptr mapped_block_storage() { return boost::json::make_shared_resource<MappedBlockResource>(); }

}  // namespace krl
