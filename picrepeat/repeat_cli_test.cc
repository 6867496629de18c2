/*
 * Runs the whole program in-process through run_repeater, on real files in a temporary directory
 * made afresh for each fixture test. Input frames each hold one repeated letter, so the output
 * reads back as a string such as aaabbb that shows both order and repeat count. The descriptor
 * test instead forks, because it closes standard streams that the test runner itself needs, and
 * the child reports its verdict through its exit status.
 */
#include "repeat_cli.h"
#include "test_frames.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace picrepeat {
namespace {

// The command line on real files: the argument rules end to end.
class RepeaterCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the XXXXXX in place, so the template must be a writable string, and dir_
    // is taken from it only afterwards.
    std::string dir_template = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/picrepeat-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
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
    // The temporary stream closes at the end of the statement, so the bytes are flushed before the
    // program opens the file.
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
    // The pointers refer into args, so they are taken only after the insert, which may move the
    // strings.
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
    // One letter per expected frame; nullptr when no output file may exist.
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
    // A file left by the previous case would defeat the check that refused sizes create none.
    std::remove(output_.c_str());
    EXPECT_EQ(run(c.args), c.status) << c.args[0] << " " << c.args[1];
    if (c.frames_out == nullptr) {
      EXPECT_NE(access(output_.c_str(), F_OK), 0) << "no output for refused sizes";
    } else {
      EXPECT_EQ(letters(read_output(), c.frame_size), c.frames_out) << c.args[0] << " " << c.args[1];
      // letters counts a cut last frame as whole, so the length is checked too: aaabbb at 12 bytes
      // is 72.
      EXPECT_EQ(read_output().size(), std::string(c.frames_out).size() * c.frame_size);
    }
  }
}

// With standard input, output and error all closed, the reservation must
// still leave descriptors 1 and 2 taken: a /dev/null that lands on the free
// descriptor 0 does not keep 1 from the next file opened.
TEST(StandardStreams, ClosedOutputAndErrorStayTakenWhateverIsFree) {
  for (const bool close_input : {false, true}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (close_input) close(STDIN_FILENO);
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
      reserve_standard_streams();
      // open takes the lowest free descriptor, so it would land on 1 or 2 if either were still
      // free.
      const int next = open("/dev/null", O_RDONLY);
      const bool taken = fcntl(STDOUT_FILENO, F_GETFD) >= 0 && fcntl(STDERR_FILENO, F_GETFD) >= 0;
      const bool unwritable = write(STDOUT_FILENO, "x", 1) < 0;
      // _exit skips the exit handlers and stdio buffers inherited from the parent.
      _exit(taken && unwritable && next != STDOUT_FILENO && next != STDERR_FILENO ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "standard input closed: " << close_input;
  }
}

}  // namespace
}  // namespace picrepeat
