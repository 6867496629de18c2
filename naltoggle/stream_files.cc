#include "stream_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace naltoggle {

int report_fd = STDOUT_FILENO;

namespace {

// Longest writev handed to the kernel at once; IOV_MAX on Linux is 1024.
constexpr int WRITEV_ENTRIES = 1024;

// The stand-in that reserve_standard_streams put on descriptor 1 or 2, if
// any: a sealed, empty memory file, unique to this process.
bool stand_in_exists = false;
dev_t stand_in_dev;
ino_t stand_in_ino;

bool is_stand_in(const struct stat* st) {
  return stand_in_exists && st->st_dev == stand_in_dev && st->st_ino == stand_in_ino;
}

// What messages are signed with.
const char* program_name = "";

void reserve_standard_streams() {
  for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // An empty memory file sealed against writing, whose identity is this
    // process's own, so a path that reopens it is recognised.
    int stand_in = memfd_create("closed standard stream", MFD_ALLOW_SEALING);
    if (stand_in < 0) return;
    struct stat st;
    if (fcntl(stand_in, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0 ||
        fstat(stand_in, &st) != 0) {
      close(stand_in);
      return;
    }
    // Reopened read-only, so that a write fails with EBADF, as on a closed
    // descriptor.
    const std::string self_path = "/proc/self/fd/" + std::to_string(stand_in);
    const int read_only = open(self_path.c_str(), O_RDONLY);
    if (read_only >= 0) {
      close(stand_in);
      stand_in = read_only;
    }
    // dup2 puts it on fd even when a lower descriptor (a closed standard
    // input) is free too.
    if (stand_in != fd) {
      dup2(stand_in, fd);
      close(stand_in);
    }
    stand_in_exists = true;
    stand_in_dev = st.st_dev;
    stand_in_ino = st.st_ino;
    // Both closed streams share the one stand-in.
    if (fd == STDOUT_FILENO && fcntl(STDERR_FILENO, F_GETFD) < 0 && errno == EBADF) {
      dup2(STDOUT_FILENO, STDERR_FILENO);
    }
  }
}

}  // namespace

void start_stream_tool(const char* program) {
  program_name = program;
  reserve_standard_streams();
  signal(SIGPIPE, SIG_IGN);
}

long long read_fd(void* ctx, uint8_t* buf, size_t cap) {
  const int fd = *static_cast<int*>(ctx);
  for (;;) {
    const ssize_t n = read(fd, buf, cap);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

int write_fd(void* ctx, const iovec* iov, int count) {
  const int fd = *static_cast<int*>(ctx);
  iovec pending[WRITEV_ENTRIES];
  int done = 0;
  while (done < count) {
    const int batch = count - done < WRITEV_ENTRIES ? count - done : WRITEV_ENTRIES;
    std::memcpy(pending, iov + done, static_cast<size_t>(batch) * sizeof(iovec));
    int first = 0;
    while (first < batch) {
      const ssize_t n = writev(fd, pending + first, batch - first);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd ready{fd, POLLOUT, 0};
          if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return -errno;
      }
      if (n == 0) return -EIO;
      auto written = static_cast<size_t>(n);
      while (first < batch && written >= pending[first].iov_len) {
        written -= pending[first].iov_len;
        first++;
      }
      if (first < batch) {
        pending[first].iov_base = static_cast<char*>(pending[first].iov_base) + written;
        pending[first].iov_len -= written;
      }
    }
    done += batch;
  }
  return 0;
}

namespace {

void print_message(const char* program, const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  if (n >= 0) {
    std::string text = program != nullptr ? std::string(program) + ": " : std::string();
    const size_t at = text.size();
    text.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data() + at, static_cast<size_t>(n) + 1, format, again);
    text.resize(at + static_cast<size_t>(n));
    int fd = report_fd;
    const iovec line{text.data(), text.size()};
    if (write_fd(&fd, &line, 1) != 0 && fd != STDERR_FILENO) {
      fd = STDERR_FILENO;
      write_fd(&fd, &line, 1);
    }
  }
  va_end(again);
}

}  // namespace

void message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_message(program_name, format, args);
  va_end(args);
}

void message_as_is(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_message(nullptr, format, args);
  va_end(args);
}

void report_not_annex_b(const stream_paths& paths) {
  message("%s is not an H.264 Annex B byte stream; from a container, get one with: "
          "ffmpeg -i %s -c:v copy -bsf:v h264_mp4toannexb -f h264 OUT\n",
          paths.input_name, paths.input_is_stdin ? "IN" : paths.input_path);
}

bool report_listing_failure(int listing_errno) {
  if (listing_errno == 0 || listing_errno == EPIPE) return false;
  message("can't write %s: %s\n", report_fd == STDERR_FILENO ? "standard error" : "standard output",
          std::strerror(listing_errno));
  return true;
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
  *files = {-1, -1, false};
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
  if (goes_to_standard_output(paths.output_is_stdout, &output_st)) report_fd = STDERR_FILENO;
  return OPENED;
}

}  // namespace naltoggle
