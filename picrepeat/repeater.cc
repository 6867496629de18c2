#include "repeater.h"

#include <cerrno>

namespace picrepeat {

bool compute_frame_size(long long width, long long height, long long* frame_size) {
  if (width <= 0 || height <= 0) return false;
  // width * height * 3 / 2 <= MAX_FRAME_SIZE exactly when
  // width * height <= (2 * MAX_FRAME_SIZE + 1) / 3; the test divides
  // instead of multiplying, so it cannot overflow whatever the factors.
  constexpr long long MAX_SAMPLES = (2 * MAX_FRAME_SIZE + 1) / 3;
  if (width > MAX_SAMPLES / height) return false;
  const long long size = width * height * 3 / 2;
  *frame_size = size;
  return true;
}

namespace {

// Fills the frame buffer from the input. Returns the bytes read: frame_size
// unless the input ended first, or -1 after a read error.
long long read_frame(repeater_state* rs) {
  size_t got = 0;
  while (got < rs->frame_size) {
    const long long n = rs->read(rs->read_ctx, rs->frame + got, rs->frame_size - got);
    if (n == -EINTR) continue;
    if (n < 0) {
      rs->err = static_cast<int>(-n);
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<long long>(got);
}

// Writes `copies` copies of the frame, up to COPIES_PER_WRITE per call. All
// iovecs point at the one frame buffer, so a short write leaves whole copies
// done plus the tail of one copy.
bool write_copies(repeater_state* rs, long long copies) {
  iovec iov[COPIES_PER_WRITE];
  size_t offset = 0;  // bytes of the current copy already written
  while (copies > 0) {
    const int count = copies < COPIES_PER_WRITE ? static_cast<int>(copies) : COPIES_PER_WRITE;
    for (int c = 0; c < count; c++) iov[c] = iovec{rs->frame, rs->frame_size};
    iov[0] = iovec{rs->frame + offset, rs->frame_size - offset};
    const long long n = rs->write(rs->write_ctx, iov, count);
    if (n == -EINTR) continue;
    if (n < 0) {
      rs->err = static_cast<int>(-n);
      return false;
    }
    if (n == 0) {
      rs->err = EIO;
      return false;
    }
    const size_t total = static_cast<size_t>(n) + offset;
    copies -= static_cast<long long>(total / rs->frame_size);
    rs->copies_written += static_cast<long long>(total / rs->frame_size);
    offset = total % rs->frame_size;
  }
  return true;
}

}  // namespace

repeat_result repeat_frames(repeater_state* rs) {
  for (long long f = 0; f < rs->frm; f++) {
    const long long got = read_frame(rs);
    if (got < 0) return REPEAT_READ_ERROR;
    if (static_cast<size_t>(got) < rs->frame_size) return REPEAT_SHORT_INPUT;
    rs->frames_read++;
    if (rs->dup > 0 && !write_copies(rs, rs->dup)) return REPEAT_WRITE_ERROR;
  }
  return REPEAT_OK;
}

}  // namespace picrepeat
