// The output queue and the unit listing of one run.
//
// Unit bytes are queued as iovecs that point into the caller's buffers and
// go out with one writev when the queue is flushed; consecutive pieces that
// are adjacent in memory merge into one entry, so a block of written units
// usually costs one writev. Listing lines are held until the bytes they
// report have been written: a flush writes the queued bytes first, then the
// lines, so a line never reports a byte that failed to reach the output.
// Every line is printed whole or not at all.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "io_types.h"

namespace annexb {

// Pieces queued before one writev; IOV_MAX on Linux is 1024.
constexpr int OUTPUT_QUEUE_ENTRIES = 1024;
// Listing text held until the spans it reports have been written.
constexpr size_t LISTING_BUFFER_SIZE = 16 * 1024;
// Room for pieces queued by queue_transient as copies, such as a unit's
// first bytes that are no longer in the input block, or nalmark's slice
// headers and the units it held; a full room flushes the queue.
constexpr size_t QUEUE_COPY_SIZE = 16 * 1024;
// Longest listing line a tool queues; naltoggle's longest is "nalu " + 20
// digits + ", " + 20 digits + " bytes\n", nalmark's (a --list line with its
// unit and slice types) under 500 bytes.
constexpr size_t LISTING_LINE_MAX = 512;

// Bytes queued with queue_bytes point into buffers that the caller keeps
// unchanged until the next flush (the input block, which the scanner
// flushes before reading over it); bytes the caller will change sooner go
// through queue_transient. The sinks are borrowed.
struct output_queue {
  byte_sink output;
  byte_sink listing;
  iovec entries[OUTPUT_QUEUE_ENTRIES];
  int entry_count;
  uint8_t copies[QUEUE_COPY_SIZE];
  size_t copies_len;
  char listing_text[LISTING_BUFFER_SIZE];
  size_t listing_len;  // whole lines only
  // Output offsets, in bytes from the start of the output: after every byte
  // queued so far; after the last unit whose line has been queued (or that
  // ended with queue_unit_end); and after the last such unit whose bytes
  // and line have both been flushed, which is where a failed output is cut
  // back to.
  uint64_t queued_end;
  uint64_t listed_end;
  uint64_t reported_end;
  // Whole units written, as queue_unit_end counts them: up to listed_end,
  // and up to reported_end.
  uint64_t listed_units;
  uint64_t reported_units;
  // Output offset after the bytes the output sink has taken: queued_end
  // after a flush.
  uint64_t written_end;
  // errno of the failed output write, 0 while the output works. After a
  // failure nothing more is queued or written.
  int output_errno;
  // errno of the first failed listing write, 0 while the listing works. The
  // listing is a report on the side: once it fails, no more lines are
  // printed, but the output is still written to the end.
  int listing_errno;
};

void queue_init(output_queue* queue, byte_sink output, byte_sink listing);

// The file offset the next byte queued would be written at, from where the
// output sink says its next byte lands, or NO_OUTPUT_POSITION when that is
// not known.
uint64_t queue_output_position(const output_queue* queue);

// Queues size bytes at data, or size zero bytes when data is nullptr.
// Returns false once the output has failed.
bool queue_bytes(output_queue* queue, const uint8_t* data, uint64_t size);

// Queues size bytes at data that the caller may change or free as soon as
// the call returns (a buffer it reuses, a record on its stack): a copy of
// them when they fit in the copy room (flushing first when the room or the
// entries are full), or else the bytes where they lie, written at once.
// Returns false once the output has failed.
bool queue_transient(output_queue* queue, const uint8_t* data, uint64_t size);

// Queues one listing line of at most LISTING_LINE_MAX bytes, to be printed
// after the bytes queued so far, which end a unit. Returns false once the
// output has failed.
bool queue_line(output_queue* queue, const char* line, size_t len);

// Marks the bytes queued so far as ending a whole unit written (counted in
// listed_units), after the line that reports it if it has one: a failed
// output may be cut back to here once they are written. Returns false once
// the output has failed.
bool queue_unit_end(output_queue* queue);

// Writes the queued bytes, then the held lines. Returns false once the
// output has failed.
bool queue_flush(output_queue* queue);

}  // namespace annexb
