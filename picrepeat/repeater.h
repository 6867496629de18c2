// Frame repeater: writes each of the first `frm` frames of a raw video file
// `dup` times in a row.
//
// A frame is width x height luma bytes plus two chroma planes of a quarter
// of that each (8-bit 4:2:0), taken as one opaque block of
// frame_size = width * height * 3 / 2 bytes, the division truncating: 3 x 3
// gives 13-byte frames. Raw files have no header; frames follow one another.
#pragma once

#include <sys/uio.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace picrepeat {

// Largest frame accepted, in bytes: sizes beyond the signed 32-bit range
// are refused.
constexpr long long MAX_FRAME_SIZE = 2147483647;
// Copies of a frame handed to one writev; IOV_MAX on Linux is 1024.
constexpr int COPIES_PER_WRITE = 1024;

// Read-like: fills up to cap bytes of buf and returns the count, 0 at the end
// of the input, or -errno.
using frame_read_fn = long long (*)(void* ctx, uint8_t* buf, size_t cap);
// Writev-like: may write fewer bytes than asked; returns the count written
// or -errno.
using frame_write_fn = long long (*)(void* ctx, const iovec* iov, int count);

enum repeat_result {
  REPEAT_OK,
  REPEAT_SHORT_INPUT,  // the input ended inside or before a frame that was asked for
  REPEAT_READ_ERROR,
  REPEAT_WRITE_ERROR,
  REPEAT_INTERRUPTED,  // *interrupted was set: a signal asked the run to stop
};

// The one record of a run; the callbacks' contexts and the frame buffer are
// borrowed.
struct repeater_state {
  frame_read_fn read;
  void* read_ctx;
  frame_write_fn write;
  void* write_ctx;
  uint8_t* frame;     // frame_size bytes
  size_t frame_size;
  long long frm;      // frames to take from the start of the input; <= 0: none
  long long dup;      // copies of each frame; <= 0: none are written
  // Nonzero once the run is to stop (a signal's handler sets it); nullptr:
  // never.
  const volatile sig_atomic_t* interrupted;
  long long frames_read;  // whole frames read so far
  int err;            // errno of a read or write error
  long long copies_written;  // whole frame copies written so far
};

// Computes width * height * 3 / 2 without overflow. Returns false, leaving
// *frame_size alone, when width or height is not positive or the size is
// beyond MAX_FRAME_SIZE.
bool compute_frame_size(long long width, long long height, long long* frame_size);

// Reads the frames one at a time into rs->frame and writes each rs->dup
// times. Stops at the first frame that cannot be read whole: a partial frame
// is never written. Retries EINTR and continues short writes.
// Once *rs->interrupted is set no read or write is begun: the run stops at
// its next read or batch of copies (a read or write that waits answers
// EINTR then), with rs->copies_written whole copies written and maybe part
// of the next one.
repeat_result repeat_frames(repeater_state* rs);

}  // namespace picrepeat
