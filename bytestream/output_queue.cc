#include "output_queue.h"

#include <algorithm>
#include <cstring>

namespace annexb {

namespace {

// Source of queued zero runs, which the scanner carries across block edges
// as counts rather than bytes.
constexpr size_t ZERO_CHUNK = 64 * 1024;
const uint8_t ZEROS[ZERO_CHUNK] = {};

}  // namespace

void queue_init(output_queue* queue, byte_sink output, byte_sink listing) {
  queue->output = output;
  queue->listing = listing;
  queue->entry_count = 0;
  queue->copies_len = 0;
  queue->listing_len = 0;
  queue->output_errno = 0;
  queue->listing_errno = 0;
  queue->queued_end = 0;
  queue->listed_end = 0;
  queue->reported_end = 0;
  queue->listed_units = 0;
  queue->reported_units = 0;
  queue->written_end = 0;
}

uint64_t queue_output_position(const output_queue* queue) {
  if (queue->output.position == nullptr) return NO_OUTPUT_POSITION;
  const uint64_t at = queue->output.position(queue->output.ctx);
  return at == NO_OUTPUT_POSITION ? NO_OUTPUT_POSITION : at + (queue->queued_end - queue->written_end);
}

bool queue_bytes(output_queue* queue, const uint8_t* data, uint64_t size) {
  while (size > 0 && queue->output_errno == 0) {
    const uint8_t* piece = data != nullptr ? data : ZEROS;
    const size_t n = data != nullptr ? static_cast<size_t>(size)
                                     : static_cast<size_t>(std::min<uint64_t>(size, ZERO_CHUNK));
    iovec* last = queue->entry_count > 0 ? &queue->entries[queue->entry_count - 1] : nullptr;
    if (data != nullptr && last != nullptr && static_cast<const uint8_t*>(last->iov_base) + last->iov_len == piece) {
      last->iov_len += n;
    } else {
      if (queue->entry_count == OUTPUT_QUEUE_ENTRIES && !queue_flush(queue)) return false;
      queue->entries[queue->entry_count++] = iovec{const_cast<uint8_t*>(piece), n};
    }
    queue->queued_end += n;
    size -= n;
    if (data != nullptr) data += n;
  }
  return queue->output_errno == 0;
}

bool queue_transient(output_queue* queue, const uint8_t* data, uint64_t size) {
  if (size > QUEUE_COPY_SIZE) return queue_bytes(queue, data, size) && queue_flush(queue);
  const auto len = static_cast<size_t>(size);
  // Flushing first when an entry may be needed keeps queue_bytes from
  // flushing, which would free the copy room before the copy is written.
  const bool full = len > QUEUE_COPY_SIZE - queue->copies_len || queue->entry_count == OUTPUT_QUEUE_ENTRIES;
  if (full && !queue_flush(queue)) return false;
  uint8_t* copy = queue->copies + queue->copies_len;
  std::memcpy(copy, data, len);
  queue->copies_len += len;
  return queue_bytes(queue, copy, len);
}

bool queue_line(output_queue* queue, const char* line, size_t len) {
  if (queue->output_errno != 0) return false;
  if (queue->listing_errno == 0) {
    // The held lines may only be printed with the bytes they report, so a
    // full listing buffer flushes the queue too.
    if (len > LISTING_BUFFER_SIZE - queue->listing_len && !queue_flush(queue)) return false;
    std::memcpy(queue->listing_text + queue->listing_len, line, len);
    queue->listing_len += len;
  }
  queue->listed_end = queue->queued_end;
  return true;
}

bool queue_unit_end(output_queue* queue) {
  if (queue->output_errno != 0) return false;
  queue->listed_end = queue->queued_end;
  queue->listed_units++;
  return true;
}

bool queue_flush(output_queue* queue) {
  if (queue->output_errno != 0) return false;
  if (queue->entry_count > 0) {
    const int rc = queue->output.write(queue->output.ctx, queue->entries, queue->entry_count);
    queue->entry_count = 0;
    queue->copies_len = 0;
    if (rc < 0) {
      queue->output_errno = -rc;
      return false;
    }
    queue->written_end = queue->queued_end;
  }
  queue->reported_end = queue->listed_end;
  queue->reported_units = queue->listed_units;
  if (queue->listing_len > 0 && queue->listing_errno == 0) {
    const iovec text{queue->listing_text, queue->listing_len};
    const int rc = queue->listing.write(queue->listing.ctx, &text, 1);
    if (rc < 0) queue->listing_errno = -rc;
  }
  queue->listing_len = 0;
  return true;
}

}  // namespace annexb
