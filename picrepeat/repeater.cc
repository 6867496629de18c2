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

bool interrupted(const repeater_state* rs) { return rs->interrupted != nullptr && *rs->interrupted != 0; }

// Fills the frame buffer from the input: REPEAT_SHORT_INPUT when the input
// ends first.
repeat_result read_frame(repeater_state* rs) {
  size_t got = 0;
  while (got < rs->frame_size) {
    if (interrupted(rs)) return REPEAT_INTERRUPTED;
    const long long n = rs->read(rs->read_ctx, rs->frame + got, rs->frame_size - got);
    if (n == -EINTR) continue;
    if (n < 0) {
      rs->err = static_cast<int>(-n);
      return REPEAT_READ_ERROR;
    }
    if (n == 0) return REPEAT_SHORT_INPUT;
    got += static_cast<size_t>(n);
  }
  return REPEAT_OK;
}

// Writes `copies` copies of the frame, up to COPIES_PER_WRITE per call. All
// iovecs point at the one frame buffer, so a short write leaves whole copies
// done plus the tail of one copy.
repeat_result write_copies(repeater_state* rs, long long copies) {
  iovec iov[COPIES_PER_WRITE];
  size_t offset = 0;  // bytes of the current copy already written
  while (copies > 0) {
    if (interrupted(rs)) return REPEAT_INTERRUPTED;
    const int count = copies < COPIES_PER_WRITE ? static_cast<int>(copies) : COPIES_PER_WRITE;
    for (int c = 0; c < count; c++) iov[c] = iovec{rs->frame, rs->frame_size};
    iov[0] = iovec{rs->frame + offset, rs->frame_size - offset};
    const long long n = rs->write(rs->write_ctx, iov, count);
    if (n == -EINTR) continue;
    if (n < 0) {
      rs->err = static_cast<int>(-n);
      return REPEAT_WRITE_ERROR;
    }
    if (n == 0) {
      rs->err = EIO;
      return REPEAT_WRITE_ERROR;
    }
    const size_t total = static_cast<size_t>(n) + offset;
    copies -= static_cast<long long>(total / rs->frame_size);
    rs->copies_written += static_cast<long long>(total / rs->frame_size);
    offset = total % rs->frame_size;
  }
  return REPEAT_OK;
}

}  // namespace

repeat_result repeat_frames(repeater_state* rs) {
  for (long long f = 0; f < rs->frm; f++) {
    repeat_result result = read_frame(rs);
    if (result != REPEAT_OK) return result;
    rs->frames_read++;
    if (rs->dup > 0) result = write_copies(rs, rs->dup);
    if (result != REPEAT_OK) return result;
  }
  return REPEAT_OK;
}

}  // namespace picrepeat
