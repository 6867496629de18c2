// Buffers of the C allocator that grow by doubling, for what a stream tool
// must set aside or hold (a unit whose fate waits on its end, the units
// between two pictures).
#pragma once

#include <cstddef>
#include <cstdint>

namespace annexb {

// Makes room in *buffer, which holds len of *capacity items of item_size
// bytes, for count more: doubles the capacity (to first_capacity at the
// least) until they fit. Returns false, leaving the buffer as it was, when
// there is no more memory.
bool reserve_items(void** buffer, size_t* capacity, size_t len, uint64_t count, size_t item_size, size_t first_capacity);

// The same, but the capacity grows to max_capacity at the most; false too
// when the items do not fit in that.
bool reserve_items_up_to(void** buffer, size_t* capacity, size_t len, uint64_t count, size_t item_size,
                         size_t first_capacity, size_t max_capacity);

}  // namespace annexb
