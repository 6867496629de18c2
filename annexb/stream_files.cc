#include "stream_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "descriptors.h"
#include "messages.h"

namespace annexb {

void start_stream_tool(const char* program) {
  set_message_program(program);
  reserve_standard_streams();
  // Writes to a pipe whose reader has left fail with EPIPE instead of
  // ending the process, so that the failure is reported.
  signal(SIGPIPE, SIG_IGN);
}

void report_not_annex_b(const stream_paths& paths) {
  message("%s is not an H.264 Annex B byte stream; from a container, get one with: "
          "ffmpeg -i %s -c:v copy -bsf:v h264_mp4toannexb -f h264 OUT\n",
          paths.input_name, paths.input_is_stdin ? "IN" : paths.input_path);
}

void read_stream_paths(const char* input, const char* output, stream_paths* paths) {
  paths->input_path = input;
  paths->output_path = output;
  paths->input_is_stdin = std::strcmp(input, "-") == 0;
  paths->output_is_stdout = std::strcmp(output, "-") == 0;
  paths->input_name = paths->input_is_stdin ? "standard input" : input;
  paths->output_name = paths->output_is_stdout ? "standard output" : output;
  if (paths->output_is_stdout) report_fd = STDERR_FILENO;
}

namespace {

int open_input(const stream_paths& paths, struct stat* st, int* err) {
  const int fd = paths.input_is_stdin ? dup(STDIN_FILENO) : open(paths.input_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  *err = fstat(fd, st) != 0 ? errno : S_ISDIR(st->st_mode) ? EISDIR : is_stand_in(st) ? ENOENT : 0;
  if (*err == 0) return fd;
  close(fd);
  return -1;
}

open_status open_output(const stream_paths& paths, const struct stat* input_st, int* fd, struct stat* st, int* err) {
  const bool to_stdout = paths.output_is_stdout;
  *fd = to_stdout ? dup(STDOUT_FILENO) : open(paths.output_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (*fd < 0) {
    *err = errno;
    return to_stdout ? OPEN_STDOUT_CLOSED : OPEN_OUTPUT_FAILED;
  }
  open_status status = OPENED;
  *err = 0;
  if (fstat(*fd, st) != 0) {
    *err = errno;
    status = OPEN_OUTPUT_FAILED;
  } else if (is_stand_in(st)) {
    *err = to_stdout ? EBADF : ENOENT;
    status = to_stdout ? OPEN_STDOUT_CLOSED : OPEN_OUTPUT_FAILED;
  } else if (S_ISREG(st->st_mode) && st->st_dev == input_st->st_dev && st->st_ino == input_st->st_ino) {
    status = OPEN_SAME_FILE;
  } else if (!to_stdout && S_ISREG(st->st_mode) && st->st_size > 0 && ftruncate(*fd, 0) != 0) {
    // An empty file is left alone: truncating it anyway makes ext4 start
    // writing the data back at close, as it does for files that were
    // replaced.
    *err = errno;
    status = OPEN_OUTPUT_FAILED;
  }
  if (status != OPENED) {
    close(*fd);
    *fd = -1;
  }
  return status;
}

// True when the output is where standard output goes. A shared device such
// as /dev/null does not count: nothing of the stream lands in the listing
// there.
bool goes_to_standard_output(bool is_stdout, const struct stat* output_st) {
  if (is_stdout) return true;
  struct stat stdout_st;
  if (fstat(STDOUT_FILENO, &stdout_st) != 0) return false;
  const bool file_or_pipe = S_ISREG(output_st->st_mode) || S_ISFIFO(output_st->st_mode) || S_ISSOCK(output_st->st_mode);
  return file_or_pipe && output_st->st_dev == stdout_st.st_dev && output_st->st_ino == stdout_st.st_ino;
}

}  // namespace

open_status open_stream_files(const stream_paths& paths, open_files* files, int* err) {
  *files = {-1, -1, false, NO_OUTPUT_START};
  struct stat input_st;
  files->input_fd = open_input(paths, &input_st, err);
  if (files->input_fd < 0) return OPEN_INPUT_FAILED;
  struct stat output_st;
  const open_status status = open_output(paths, &input_st, &files->output_fd, &output_st, err);
  if (status != OPENED) {
    close(files->input_fd);
    files->input_fd = -1;
    return status;
  }
  files->output_is_regular = S_ISREG(output_st.st_mode) && !paths.output_is_stdout;
  files->output_start = NO_OUTPUT_START;
  if (S_ISREG(output_st.st_mode)) {
    // An output opened for appending is written at its end.
    const int flags = fcntl(files->output_fd, F_GETFL);
    const off_t at = flags >= 0 && (flags & O_APPEND) != 0 ? output_st.st_size : lseek(files->output_fd, 0, SEEK_CUR);
    if (at >= 0) files->output_start = static_cast<uint64_t>(at);
  }
  if (goes_to_standard_output(paths.output_is_stdout, &output_st)) report_fd = STDERR_FILENO;
  return OPENED;
}

}  // namespace annexb
