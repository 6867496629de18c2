#include "output_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_bytes.h"

namespace annexb {
namespace {

// The queue's callers keep bytes queued with queue_bytes unchanged until
// the next flush and may change transient ones at once. The checker holds
// the bytes each call queued, recorded at the time of the call, and its
// sinks compare every write with that record as it happens: bytes changed
// before they were written, or lines printed before the bytes they report,
// fail at the write that shows them.
struct queue_check {
  output_queue queue;
  bytes expected;          // every byte queued, as it was when queued
  bytes written;           // what reached the output
  std::string listing;     // what reached the listing
  // For each line queued: its text and the output bytes queued before it,
  // which must have been written when the line is.
  std::vector<std::pair<std::string, uint64_t>> lines;
  size_t lines_printed = 0;
  int fail_on_write = -1;  // the output write that fails with ENOSPC
  int writes = 0;
};

int checked_output(void* ctx, const iovec* iov, int count) {
  auto* c = static_cast<queue_check*>(ctx);
  if (c->writes++ == c->fail_on_write) return -ENOSPC;
  append_memory<bytes>(&c->written, iov, count);
  EXPECT_LE(c->written.size(), c->expected.size());
  const size_t n = std::min(c->written.size(), c->expected.size());
  EXPECT_TRUE(std::equal(c->written.begin(), c->written.begin() + static_cast<std::ptrdiff_t>(n), c->expected.begin()))
      << "write " << c->writes << " holds bytes changed since they were queued";
  return 0;
}

int checked_listing(void* ctx, const iovec* iov, int count) {
  auto* c = static_cast<queue_check*>(ctx);
  const size_t before = c->listing.size();
  append_memory<std::string>(&c->listing, iov, count);
  // Every line in this write reports bytes that are already written.
  for (size_t at = before; at < c->listing.size(); c->lines_printed++) {
    EXPECT_LT(c->lines_printed, c->lines.size());
    if (c->lines_printed >= c->lines.size()) break;
    const auto& [text, reports] = c->lines[c->lines_printed];
    EXPECT_EQ(c->listing.compare(at, text.size(), text), 0) << "a line printed whole and in order";
    EXPECT_GE(c->written.size(), reports) << "line " << c->lines_printed << " printed before its bytes";
    at += text.size();
  }
  return 0;
}

void start(queue_check* c) {
  queue_init(&c->queue, byte_sink{checked_output, c}, byte_sink{checked_listing, c});
}

// Queues the bytes of buffer with queue_bytes (they stay) or queue_transient,
// and then, as a caller may, overwrites a transient buffer.
bool put(queue_check* c, bytes* buffer, bool transient) {
  c->expected.insert(c->expected.end(), buffer->begin(), buffer->end());
  const bool queued = transient ? queue_transient(&c->queue, buffer->data(), buffer->size())
                                : queue_bytes(&c->queue, buffer->data(), buffer->size());
  if (transient) std::memset(buffer->data(), 0xEE, buffer->size());
  return queued;
}

bool line(queue_check* c, const std::string& text) {
  c->lines.emplace_back(text, c->expected.size());
  return queue_line(&c->queue, text.data(), text.size());
}

bytes filled(size_t n, uint8_t from) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

TEST(OutputQueue, BytesReachTheOutputAsTheyWereWhenQueued) {
  struct {
    const char* name;
    void (*fill)(queue_check* c, std::vector<bytes>* keep);
  } cases[] = {
      {"entries full, then a copy: the entries are written before the copy room is reused",
       [](queue_check* c, std::vector<bytes>* keep) {
         bytes first = filled(100, 1);
         put(c, &first, true);
         // Pieces that stay, each its own entry: one byte apart, so none merge.
         keep->push_back(filled(2 * OUTPUT_QUEUE_ENTRIES, 7));
         for (int e = 1; e < OUTPUT_QUEUE_ENTRIES; e++) {
           c->expected.push_back((*keep)[0][2 * static_cast<size_t>(e)]);
           queue_bytes(&c->queue, &(*keep)[0][2 * static_cast<size_t>(e)], 1);
         }
         bytes a = filled(50, 9);
         bytes b = filled(200, 77);
         put(c, &a, true);
         put(c, &b, true);
       }},
      {"copy room full: a copy that does not fit flushes first",
       [](queue_check* c, std::vector<bytes>*) {
         for (int k = 0; k < 5; k++) {
           bytes piece = filled(QUEUE_COPY_SIZE / 4 + 3, static_cast<uint8_t>(k * 40));
           put(c, &piece, true);
         }
       }},
      {"a reused held buffer, larger than the copy room",
       [](queue_check* c, std::vector<bytes>*) {
         bytes held = filled(QUEUE_COPY_SIZE + 1000, 3);
         put(c, &held, true);
         held = filled(QUEUE_COPY_SIZE * 2, 5);
         put(c, &held, true);
         bytes small = filled(10, 200);
         put(c, &small, true);
       }},
      {"listing room full: lines go out after their bytes, whole and in order",
       [](queue_check* c, std::vector<bytes>* keep) {
         keep->push_back(filled(4096, 11));
         for (size_t k = 0; k < 3 * LISTING_BUFFER_SIZE / 40; k++) {
           c->expected.push_back((*keep)[0][k % 2048 * 2]);
           queue_bytes(&c->queue, &(*keep)[0][k % 2048 * 2], 1);
           bytes head = filled(3, static_cast<uint8_t>(k));
           put(c, &head, true);
           line(c, "unit " + std::to_string(k) + " of the listing, padded to length\n");
         }
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    queue_check c;
    start(&c);
    std::vector<bytes> keep;
    row.fill(&c, &keep);
    ASSERT_TRUE(queue_flush(&c.queue));
    EXPECT_EQ(c.written, c.expected);
    EXPECT_EQ(c.lines_printed, c.lines.size());
  }
}

TEST(OutputQueue, AFailedOutputIsCutBackToTheLastUnitWrittenAndListed) {
  queue_check c;
  start(&c);
  c.fail_on_write = 1;
  bytes unit = filled(30, 1);
  put(&c, &unit, true);
  line(&c, "first\n");
  bytes silent = filled(20, 50);  // a unit that no line reports
  put(&c, &silent, true);
  ASSERT_TRUE(queue_unit_end(&c.queue));
  bytes part = filled(7, 90);  // the start of a unit not yet ended
  put(&c, &part, true);
  ASSERT_TRUE(queue_flush(&c.queue));
  EXPECT_EQ(c.queue.reported_end, 50u);
  EXPECT_EQ(c.listing, "first\n");
  // The next write fails: what it held is no whole reported unit.
  bytes rest = filled(9, 100);
  put(&c, &rest, true);
  line(&c, "second\n");
  EXPECT_FALSE(queue_flush(&c.queue));
  EXPECT_EQ(c.queue.output_errno, ENOSPC);
  EXPECT_EQ(c.queue.reported_end, 50u);
  EXPECT_EQ(c.listing, "first\n");
  EXPECT_FALSE(queue_transient(&c.queue, unit.data(), unit.size()));
}

// The queue tells where its next byte lands from where the sink says its
// next byte lands, plus what is queued but not yet written; without a sink
// position (a pipe, an output not open yet) it is not known.
uint64_t sink_position(void* ctx) {
  const auto* c = static_cast<const queue_check*>(ctx);
  return c->fail_on_write == -2 ? NO_OUTPUT_POSITION : 1000 + c->written.size();
}

TEST(OutputQueue, TellsTheFilePositionOfTheNextByteQueued) {
  queue_check c;
  queue_init(&c.queue, byte_sink{checked_output, &c, sink_position}, byte_sink{checked_listing, &c});
  bytes first = filled(30, 1);
  put(&c, &first, false);
  EXPECT_EQ(queue_output_position(&c.queue), 1030u);
  ASSERT_TRUE(queue_flush(&c.queue));
  bytes second = filled(5, 40);
  put(&c, &second, true);
  EXPECT_EQ(queue_output_position(&c.queue), 1035u);
  ASSERT_TRUE(queue_flush(&c.queue));
  EXPECT_EQ(queue_output_position(&c.queue), 1035u);
  c.fail_on_write = -2;
  EXPECT_EQ(queue_output_position(&c.queue), NO_OUTPUT_POSITION);
  queue_check unplaced;
  start(&unplaced);
  EXPECT_EQ(queue_output_position(&unplaced.queue), NO_OUTPUT_POSITION);
}

}  // namespace
}  // namespace annexb
