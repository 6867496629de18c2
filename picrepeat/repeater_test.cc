#include "repeater.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace picrepeat {
namespace {

TEST(FrameSize, TruncatesAndRefusesWhatDoesNotFit) {
  struct {
    long long width, height;
    bool ok;
    long long size;
  } cases[] = {
      {4, 2, true, 12},          {3, 3, true, 13},         {1, 1, true, 1},
      {176, 144, true, 38016},   {1280, 720, true, 1382400}, {0, 10, false, 0},
      {10, 0, false, 0},         {-4, 2, false, 0},        {37837, 37837, true, 2147457853},
      {37838, 37838, false, 0},  {2147483647, 1, false, 0}, {1LL << 40, 1LL << 40, false, 0},
      {9223372036854775807LL, 9223372036854775807LL, false, 0},
      // Products whose factors are each below 2^31 but whose triple is not
      // below 2^63: the check must come before the multiplication.
      {2147483647, 2147483647, false, 0}, {2000000000, 2000000000, false, 0},
      // The largest frame that fits, and one luma sample more.
      {1431655765, 1, true, 2147483647}, {1431655766, 1, false, 0},
      {1, 1431655765, true, 2147483647}, {1, 1431655766, false, 0},
  };
  for (const auto& c : cases) {
    long long size = -1;
    EXPECT_EQ(compute_frame_size(c.width, c.height, &size), c.ok) << c.width << "x" << c.height;
    if (c.ok) {
      EXPECT_EQ(size, c.size) << c.width << "x" << c.height;
    }
  }
}

// In-memory input and output; the output takes at most write_limit bytes per
// call and reports EINTR on every third call, as a slow pipe might.
struct memory_io {
  bytes input;
  size_t pos = 0;
  size_t read_limit = SIZE_MAX;
  bytes output;
  size_t write_limit = SIZE_MAX;
  int calls = 0;
  int fail_errno = 0;  // reported by writes once set
  // A signal's flag, raised by the read call interrupt_at_read (counting
  // from 1), which then answers -EINTR as a read that waits does, or after
  // the write call interrupt_at_write; 0: never.
  volatile sig_atomic_t interrupted = 0;
  int reads = 0;
  int interrupt_at_read = 0;
  int interrupt_at_write = 0;
  int calls_after_interrupt = 0;
};

long long read_memory(void* ctx, uint8_t* buf, size_t cap) {
  auto* io = static_cast<memory_io*>(ctx);
  if (io->interrupted != 0) io->calls_after_interrupt++;
  if (++io->reads == io->interrupt_at_read) {
    io->interrupted = SIGINT;
    return -EINTR;
  }
  size_t n = std::min({cap, io->read_limit, io->input.size() - io->pos});
  std::copy_n(io->input.data() + io->pos, n, buf);
  io->pos += n;
  return static_cast<long long>(n);
}

long long write_memory(void* ctx, const iovec* iov, int count) {
  auto* io = static_cast<memory_io*>(ctx);
  if (io->interrupted != 0) io->calls_after_interrupt++;
  if (io->fail_errno != 0) return -io->fail_errno;
  if (++io->calls % 3 == 0) return -EINTR;
  if (io->calls == io->interrupt_at_write) io->interrupted = SIGINT;
  size_t room = io->write_limit;
  size_t written = 0;
  for (int v = 0; v < count && room > 0; v++) {
    const size_t n = std::min(room, iov[v].iov_len);
    const auto* p = static_cast<const uint8_t*>(iov[v].iov_base);
    io->output.insert(io->output.end(), p, p + n);
    room -= n;
    written += n;
  }
  return static_cast<long long>(written);
}

TEST(RepeatFrames, WritesEachFrameDupTimesThroughShortWritesAndEintr) {
  struct {
    const char* name;
    int input_frames;
    long long frm, dup;
    size_t write_limit;
    repeat_result result;
    const char* frames_out;
    long long frames_read;
  } cases[] = {
      {"frm 2, dup 3", 3, 2, 3, SIZE_MAX, REPEAT_OK, "aaabbb", 2},
      {"short writes cut copies", 3, 3, 4, 5, REPEAT_OK, "aaaabbbbcccc", 3},
      {"more copies than one writev takes", 1, 1, COPIES_PER_WRITE * 2 + 5, SIZE_MAX, REPEAT_OK,
       nullptr, 1},
      {"frm 0 reads nothing", 2, 0, 3, SIZE_MAX, REPEAT_OK, "", 0},
      {"frm negative", 2, -5, 3, SIZE_MAX, REPEAT_OK, "", 0},
      {"dup 0 reads but writes nothing", 2, 2, 0, SIZE_MAX, REPEAT_OK, "", 2},
      {"dup negative", 2, 2, -1, SIZE_MAX, REPEAT_OK, "", 2},
      {"input shorter than frm", 2, 4, 2, SIZE_MAX, REPEAT_SHORT_INPUT, "aabb", 2},
  };
  const size_t frame_size = 13;
  for (const auto& c : cases) {
    memory_io io;
    io.input = frames(c.input_frames, frame_size);
    io.read_limit = 4;  // frames arrive in pieces
    io.write_limit = c.write_limit;
    bytes frame(frame_size);
    repeater_state rs{read_memory, &io, write_memory, &io, frame.data(), frame_size, c.frm, c.dup, nullptr, 0, 0, 0};
    EXPECT_EQ(repeat_frames(&rs), c.result) << c.name;
    EXPECT_EQ(rs.frames_read, c.frames_read) << c.name;
    EXPECT_EQ(io.output.size() % frame_size, 0u) << c.name;
    const std::string expected = c.frames_out != nullptr ? c.frames_out : std::string(COPIES_PER_WRITE * 2 + 5, 'a');
    EXPECT_EQ(letters(io.output, frame_size), expected) << c.name;
    EXPECT_EQ(io.output, [&] {
      bytes want;
      for (char f : expected) want.insert(want.end(), frame_size, static_cast<uint8_t>(f));
      return want;
    }()) << c.name;
  }
}

TEST(RepeatFrames, PartialFrameIsNeverWritten) {
  const size_t frame_size = 13;
  memory_io io;
  io.input = frames(2, frame_size, 7);  // two whole frames and 7 bytes of a third
  bytes frame(frame_size);
  repeater_state rs{read_memory, &io, write_memory, &io, frame.data(), frame_size, 3, 2, nullptr, 0, 0, 0};
  EXPECT_EQ(repeat_frames(&rs), REPEAT_SHORT_INPUT);
  EXPECT_EQ(rs.frames_read, 2);
  EXPECT_EQ(letters(io.output, frame_size), "aabb");
  EXPECT_EQ(io.output.size(), 4 * frame_size);
}

// Once the flag is up no read or write is begun: the run stops with the
// whole copies it wrote counted, and its output is a prefix of the whole
// run's.
TEST(RepeatFrames, InterruptStopsAtTheNextReadOrBatchOfCopies) {
  struct {
    const char* name;
    int interrupt_at_read, interrupt_at_write;
    size_t write_limit;
    long long copies_written;
    size_t tail;  // bytes of the copy begun
  } cases[] = {
      // 13-byte frames read 4 bytes at a time: read 6 is inside frame b.
      {"a read that waits, inside the second frame", 6, 0, SIZE_MAX, 3, 0},
      {"a write that stops inside a copy", 0, 1, 20, 1, 7},
  };
  const size_t frame_size = 13;
  const auto run = [&](memory_io* io) {
    io->input = frames(3, frame_size);
    io->read_limit = 4;
    bytes frame(frame_size);
    repeater_state rs{read_memory, io, write_memory, io, frame.data(), frame_size, 3, 3, &io->interrupted, 0, 0, 0};
    const repeat_result result = repeat_frames(&rs);
    return std::pair(result, rs.copies_written);
  };
  memory_io whole;
  ASSERT_EQ(run(&whole).first, REPEAT_OK);
  for (const auto& c : cases) {
    memory_io io;
    io.interrupt_at_read = c.interrupt_at_read;
    io.interrupt_at_write = c.interrupt_at_write;
    io.write_limit = c.write_limit;
    const auto [result, copies_written] = run(&io);
    EXPECT_EQ(result, REPEAT_INTERRUPTED) << c.name;
    EXPECT_EQ(copies_written, c.copies_written) << c.name;
    EXPECT_EQ(io.calls_after_interrupt, 0) << c.name;
    EXPECT_EQ(io.output.size(), static_cast<size_t>(c.copies_written) * frame_size + c.tail) << c.name;
    EXPECT_TRUE(std::equal(io.output.begin(), io.output.end(), whole.output.begin())) << c.name;
  }
}

TEST(RepeatFrames, WriteErrorStops) {
  memory_io io;
  io.input = frames(2, 13);
  io.fail_errno = ENOSPC;
  bytes frame(13);
  repeater_state rs{read_memory, &io, write_memory, &io, frame.data(), 13, 2, 2, nullptr, 0, 0, 0};
  EXPECT_EQ(repeat_frames(&rs), REPEAT_WRITE_ERROR);
  EXPECT_EQ(rs.err, ENOSPC);
}

}  // namespace
}  // namespace picrepeat
