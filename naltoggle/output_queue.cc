#include "output_queue.h"

#include <algorithm>
#include <cstring>

namespace naltoggle {

namespace {

// Source of queued zero runs, which the scanner carries across block edges
// as counts rather than bytes.
constexpr size_t ZERO_CHUNK = 64 * 1024;
const uint8_t ZEROS[ZERO_CHUNK] = {};

}  // namespace

void queue_init(output_queue* q, byte_sink output, byte_sink listing) {
  q->output = output;
  q->listing = listing;
  q->entry_count = 0;
  q->copies_len = 0;
  q->listing_len = 0;
  q->output_errno = 0;
  q->listing_errno = 0;
  q->queued_end = 0;
  q->listed_end = 0;
  q->reported_end = 0;
}

bool queue_bytes(output_queue* q, const uint8_t* data, uint64_t size) {
  while (size > 0 && q->output_errno == 0) {
    const uint8_t* piece = data != nullptr ? data : ZEROS;
    const size_t n = data != nullptr ? static_cast<size_t>(size)
                                     : static_cast<size_t>(std::min<uint64_t>(size, ZERO_CHUNK));
    iovec* last = q->entry_count > 0 ? &q->entries[q->entry_count - 1] : nullptr;
    if (data != nullptr && last != nullptr && static_cast<const uint8_t*>(last->iov_base) + last->iov_len == piece) {
      last->iov_len += n;
    } else {
      if (q->entry_count == OUTPUT_QUEUE_ENTRIES && !queue_flush(q)) return false;
      q->entries[q->entry_count++] = iovec{const_cast<uint8_t*>(piece), n};
    }
    q->queued_end += n;
    size -= n;
    if (data != nullptr) data += n;
  }
  return q->output_errno == 0;
}

bool queue_copy(output_queue* q, const uint8_t* data, size_t len) {
  // Flushing first when an entry may be needed keeps queue_bytes from
  // flushing, which would free the copy before it is written.
  const bool full = len > QUEUE_COPY_SIZE - q->copies_len || q->entry_count == OUTPUT_QUEUE_ENTRIES;
  if (full && !queue_flush(q)) return false;
  uint8_t* copy = q->copies + q->copies_len;
  std::memcpy(copy, data, len);
  q->copies_len += len;
  return queue_bytes(q, copy, len);
}

bool queue_line(output_queue* q, const char* line, size_t len) {
  if (q->output_errno != 0) return false;
  if (q->listing_errno == 0) {
    // The held lines may only be printed with the bytes they report, so a
    // full listing buffer flushes the queue too.
    if (len > LISTING_BUFFER_SIZE - q->listing_len && !queue_flush(q)) return false;
    std::memcpy(q->listing_text + q->listing_len, line, len);
    q->listing_len += len;
  }
  q->listed_end = q->queued_end;
  return true;
}

bool queue_flush(output_queue* q) {
  if (q->output_errno != 0) return false;
  if (q->entry_count > 0) {
    const int rc = q->output.write(q->output.ctx, q->entries, q->entry_count);
    q->entry_count = 0;
    q->copies_len = 0;
    if (rc < 0) {
      q->output_errno = -rc;
      return false;
    }
  }
  q->reported_end = q->listed_end;
  if (q->listing_len > 0 && q->listing_errno == 0) {
    const iovec text{q->listing_text, q->listing_len};
    const int rc = q->listing.write(q->listing.ctx, &text, 1);
    if (rc < 0) q->listing_errno = -rc;
  }
  q->listing_len = 0;
  return true;
}

}  // namespace naltoggle
