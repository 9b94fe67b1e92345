#pragma once
// The memory of a list of visitor requests as a JSON value: every block of
// kMappedBlock bytes or more (a photo or a signature) is mapped from the
// system on its own and unmapped the moment it is freed. Smaller blocks come
// from the ordinary heap.
//
// Why: a list is tens of megabytes of such blocks, held only while its reply
// is written. Taken from the heap they would stay with the handler thread's
// arena after the reply (the heap keeps freed memory up to its trim
// threshold, per thread), so every list made on another thread would raise
// the server's resident memory by the size of a list.
//
// The returned storage is shared: a value made with it keeps it alive, and
// values moved within it are never copied.
#include <cstddef>

#include <boost/json/storage_ptr.hpp>

namespace krl {

inline constexpr std::size_t kMappedBlock = 32 * 1024;

boost::json::storage_ptr mapped_block_storage();

}  // namespace krl
