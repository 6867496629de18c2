#include "repeater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace picrepeat {
namespace {

using bytes = std::vector<uint8_t>;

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
};

long long read_memory(void* ctx, uint8_t* buf, size_t cap) {
  auto* io = static_cast<memory_io*>(ctx);
  size_t n = std::min({cap, io->read_limit, io->input.size() - io->pos});
  std::copy_n(io->input.data() + io->pos, n, buf);
  io->pos += n;
  return static_cast<long long>(n);
}

long long write_memory(void* ctx, const iovec* iov, int count) {
  auto* io = static_cast<memory_io*>(ctx);
  if (io->fail_errno != 0) return -io->fail_errno;
  if (++io->calls % 3 == 0) return -EINTR;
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

// Frame f of the input is filled with the byte value 'a' + f.
bytes frames(int count, size_t frame_size, size_t extra = 0) {
  bytes b;
  for (int f = 0; f < count; f++) b.insert(b.end(), frame_size, static_cast<uint8_t>('a' + f));
  b.insert(b.end(), extra, 'z');
  return b;
}

std::string letters(const bytes& b, size_t frame_size) {
  std::string s;
  for (size_t at = 0; at < b.size(); at += frame_size) s += static_cast<char>(b[at]);
  return s;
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
    repeater_state rs{read_memory, &io, write_memory, &io, frame.data(), frame_size, c.frm, c.dup, 0, 0};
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
  repeater_state rs{read_memory, &io, write_memory, &io, frame.data(), frame_size, 3, 2, 0, 0};
  EXPECT_EQ(repeat_frames(&rs), REPEAT_SHORT_INPUT);
  EXPECT_EQ(rs.frames_read, 2);
  EXPECT_EQ(letters(io.output, frame_size), "aabb");
  EXPECT_EQ(io.output.size(), 4 * frame_size);
}

TEST(RepeatFrames, WriteErrorStops) {
  memory_io io;
  io.input = frames(2, 13);
  io.fail_errno = ENOSPC;
  bytes frame(13);
  repeater_state rs{read_memory, &io, write_memory, &io, frame.data(), 13, 2, 2, 0, 0};
  EXPECT_EQ(repeat_frames(&rs), REPEAT_WRITE_ERROR);
  EXPECT_EQ(rs.err, ENOSPC);
}

// The command line on real files: the argument rules end to end.
class RepeaterCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/picrepeat-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    input_ = dir_ + "/in.yuv";
    output_ = dir_ + "/out.yuv";
  }
  void TearDown() override {
    std::remove(input_.c_str());
    std::remove(output_.c_str());
    rmdir(dir_.c_str());
  }
  void write_input(const bytes& b) {
    std::ofstream(input_, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                  static_cast<std::streamsize>(b.size()));
  }
  bytes read_output() {
    std::ifstream in(output_, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
  }
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), {"picrepeat", input_, output_});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return run_repeater(static_cast<int>(argv.size()), argv.data());
  }
  std::string dir_, input_, output_;
};

TEST_F(RepeaterCommandLine, ArgumentsAsTextToInteger) {
  struct {
    std::vector<std::string> args;  // width height frm dup [extra]
    size_t frame_size;
    int status;
    const char* frames_out;
  } cases[] = {
      {{"4", "2", "2", "3"}, 12, 0, "aaabbb"},
      {{"3", "3", "1", "2"}, 13, 0, "aa"},
      {{" 4x", "+2", "2abc", "1 "}, 12, 0, "ab"},
      {{"4", "2", "two", "3"}, 12, 0, ""},
      {{"4", "2", "2", "none"}, 12, 0, ""},
      {{"4", "2", "1", "2", "ignored", "too"}, 12, 0, "aa"},
      {{"0", "2", "1", "1"}, 12, 1, nullptr},
      {{"wide", "2", "1", "1"}, 12, 1, nullptr},
      {{"65536", "65536", "1", "1"}, 12, 1, nullptr},
  };
  for (const auto& c : cases) {
    write_input(frames(3, c.frame_size));
    std::remove(output_.c_str());
    EXPECT_EQ(run(c.args), c.status) << c.args[0] << " " << c.args[1];
    if (c.frames_out == nullptr) {
      EXPECT_NE(access(output_.c_str(), F_OK), 0) << "no output for refused sizes";
    } else {
      EXPECT_EQ(letters(read_output(), c.frame_size), c.frames_out) << c.args[0] << " " << c.args[1];
      EXPECT_EQ(read_output().size(), std::string(c.frames_out).size() * c.frame_size);
    }
  }
}

}  // namespace
}  // namespace picrepeat
