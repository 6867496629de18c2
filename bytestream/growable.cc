#include "growable.h"

#include <algorithm>
#include <cstdlib>

namespace annexb {

bool reserve_items(void** buffer, size_t* capacity, size_t len, uint64_t count, size_t item_size, size_t first_capacity) {
  return reserve_items_up_to(buffer, capacity, len, count, item_size, first_capacity, SIZE_MAX / item_size);
}

bool reserve_items_up_to(void** buffer, size_t* capacity, size_t len, uint64_t count, size_t item_size,
                         size_t first_capacity, size_t max_capacity) {
  if (count <= *capacity - len) return true;
  if (count > max_capacity - len) return false;
  size_t grown_capacity = std::max(*capacity, first_capacity);
  while (grown_capacity - len < count) {
    if (grown_capacity > SIZE_MAX / 2 / item_size) return false;
    grown_capacity *= 2;
  }
  grown_capacity = std::min(grown_capacity, max_capacity);
  void* grown = std::realloc(*buffer, grown_capacity * item_size);
  if (grown == nullptr) return false;
  *buffer = grown;
  *capacity = grown_capacity;
  return true;
}

}  // namespace annexb
