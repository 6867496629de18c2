#include "content_hash.h"

namespace nalmark {

content_hash start_content_hash() { return {14695981039346656037ull, true}; }

void add_to_content_hash(content_hash* hash, const uint8_t* data, uint64_t size) {
  // FNV-1a over the bytes after the start code's 01.
  for (uint64_t i = 0; i < size; i++) {
    const uint8_t byte = data != nullptr ? data[i] : 0;
    if (hash->in_prefix) {
      hash->in_prefix = byte != 1;
      continue;
    }
    hash->value = (hash->value ^ byte) * 1099511628211ull;
  }
  if (hash->value == 0) hash->value = 1;
}

}  // namespace nalmark
