// What the byte stream layer and its users exchange: where the bytes come
// from (byte_source), where they go (byte_sink), how a scan of a stream
// ended (failure_record), and the one sentinel for an output position that
// is not known. The process and file layer (streamio/) makes sources and
// sinks of descriptors; the tests make them of memory.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace annexb {

// The output position of a byte that is not known (a pipe, a device, an
// output not opened yet).
constexpr uint64_t NO_OUTPUT_POSITION = UINT64_MAX;

// Reads up to cap bytes into buf. Returns the count read (at least 1), 0 at
// the end of the input, or -errno after a read error.
using read_fn = long long (*)(void* ctx, uint8_t* buf, size_t cap);

struct byte_source {
  read_fn read;
  void* ctx;
};

// Writes every byte of the count iovecs, in order. Returns 0, or -errno when
// the sink failed; what was written before the failure may stay.
using write_fn = int (*)(void* ctx, const iovec* iov, int count);
// The file offset the sink's next byte lands at, or NO_OUTPUT_POSITION.
using position_fn = uint64_t (*)(void* ctx);

struct byte_sink {
  write_fn write;
  void* ctx;
  position_fn position = nullptr;  // nullptr: the position is never known
};

// Why a scan of a stream stopped with a negative value, by the scanner or
// by its consumer.
enum stream_failure {
  FAIL_NONE,
  FAIL_CANT_READ_START_CODE,  // input ended before the first non-zero byte
  FAIL_NO_START_CODE,         // first non-zero byte is not 0x01 after two zeros
  FAIL_READ,                  // the input source reported an error
  FAIL_WRITE,                 // the output sink reported an error
  FAIL_NO_MEMORY,             // a consumer could not set bytes aside or hold units
  FAIL_HELD_FULL,             // a consumer would hold more units than its bound to look past them
  FAIL_REFUSED,               // a consumer refuses the stream for a reason of its own, which the tool says
};

// True for the failures after which nothing more is read or written: a
// failed read or write, no memory, a stream that a consumer refuses. After a
// format violation what is queued can still be flushed.
bool stops_at_once(stream_failure failure);

struct failure_record {
  stream_failure kind;
  int err;            // with FAIL_READ and FAIL_WRITE: the errno reported
  // With FAIL_HELD_FULL: the unit that would have passed the bound; with
  // FAIL_REFUSED: where the consumer refused the stream, in its own count.
  uint64_t unit = 0;
};

}  // namespace annexb
