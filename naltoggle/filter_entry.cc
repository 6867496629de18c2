#include "filter_entry.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "unit_reader.h"

namespace naltoggle {

namespace {

// What ended a run besides the filter's own failures, with what its message
// names. One record, so that the one report() prints every message.
enum run_failure {
  RUN_OK,
  RUN_USAGE,
  RUN_OPEN_INPUT,
  RUN_CREATE_OUTPUT,
  RUN_SAME_FILE,
  RUN_NO_MEMORY,
  RUN_FILTER,  // the filter state says how
  RUN_CLOSE_INPUT,
  RUN_CLOSE_OUTPUT,
};

struct run_outcome {
  run_failure failure = RUN_OK;
  int err = 0;  // errno for the open, create and close failures
};

struct run_args {
  const char* program;
  const char* input_path;
  const char* output_path;
  long long mode;
};

// The stand-in that reserve_standard_streams put on descriptor 1 or 2, if
// any: a sealed, empty memory file, unique to this process.
bool stand_in_exists = false;
dev_t stand_in_dev;
ino_t stand_in_ino;

bool is_stand_in(const struct stat* st) {
  return stand_in_exists && st->st_dev == stand_in_dev && st->st_ino == stand_in_ino;
}

long long read_fd(void* ctx, uint8_t* buf, size_t cap) {
  const int fd = *static_cast<int*>(ctx);
  for (;;) {
    const ssize_t n = read(fd, buf, cap);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

// Writes every byte of the iovecs, continuing short writes, retrying on
// EINTR, and waiting for the descriptor when it was left non-blocking by
// whoever handed it over (a full pipe then answers EAGAIN).
int write_fd(void* ctx, const iovec* iov, int count) {
  const int fd = *static_cast<int*>(ctx);
  iovec pending[OUTPUT_QUEUE_ENTRIES];
  int done = 0;
  while (done < count) {
    const int batch = count - done < OUTPUT_QUEUE_ENTRIES ? count - done : OUTPUT_QUEUE_ENTRIES;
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

// Prints one message line whole, whatever the length of the paths in it,
// after the listing lines printed so far.
void message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n >= 0) {
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    int out = STDOUT_FILENO;
    const iovec line{text.data(), static_cast<size_t>(n)};
    write_fd(&out, &line, 1);
  }
  va_end(again);
}

// Prints the filter's failure, if any. Returns the exit status.
int report_filter(const run_args& a, const filter_state& fs) {
  switch (fs.failure.kind) {
    case FAIL_NONE:
      break;
    case FAIL_CANT_READ_START_CODE:
      message("can't read start code\n");
      break;
    case FAIL_NO_START_CODE:
      message("no Start Code at the begin of the NALU, return -1\n");
      break;
    case FAIL_LEADING_ZERO:
      message("The leading_zero_8bits syntax can only be present in the first byte stream NAL unit, "
              "return -1\n");
      break;
    case FAIL_READ:
      message("can't read %s: %s\n", a.input_path, std::strerror(fs.failure.err));
      return EXIT_FAILURE_STATUS;
    case FAIL_WRITE_OUTPUT:
      message("can't write %s: %s\n", a.output_path, std::strerror(fs.failure.err));
      return EXIT_FAILURE_STATUS;
    case FAIL_NO_MEMORY:
      message("out of memory holding a unit of %s\n", a.input_path);
      return EXIT_FAILURE_STATUS;
  }
  // A reader that stops reading the listing early (naltoggle ... | head) is
  // no failure: the output was still written whole.
  if (fs.out.listing_errno != 0 && fs.out.listing_errno != EPIPE) {
    message("can't write standard output: %s\n", std::strerror(fs.out.listing_errno));
    return EXIT_FAILURE_STATUS;
  }
  return EXIT_OK;
}

int report(const run_args& a, const run_outcome& o, const filter_state* fs) {
  const char* reason = std::strerror(o.err);
  switch (o.failure) {
    case RUN_OK:
      return EXIT_OK;
    case RUN_USAGE:
      message("usage: %s input output mode\n", a.program);
      break;
    case RUN_OPEN_INPUT:
      message("can't open %s: %s\n", a.input_path, reason);
      break;
    case RUN_CREATE_OUTPUT:
      message("can't create %s: %s\n", a.output_path, reason);
      break;
    case RUN_SAME_FILE:
      message("input and output are the same file: %s\n", a.output_path);
      break;
    case RUN_NO_MEMORY:
      message("out of memory\n");
      break;
    case RUN_FILTER:
      return report_filter(a, *fs);
    case RUN_CLOSE_INPUT:
      message("can't close %s: %s\n", a.input_path, reason);
      break;
    case RUN_CLOSE_OUTPUT:
      message("can't close %s: %s\n", a.output_path, reason);
      break;
  }
  return EXIT_FAILURE_STATUS;
}

// Opens the input; a directory is refused as it would be by read.
run_outcome open_input(const char* path, int* fd, struct stat* st) {
  *fd = open(path, O_RDONLY | O_CLOEXEC);
  if (*fd < 0) return {RUN_OPEN_INPUT, errno};
  const int err = fstat(*fd, st) != 0 ? errno : S_ISDIR(st->st_mode) ? EISDIR : is_stand_in(st) ? ENOENT : 0;
  if (err == 0) return {};
  close(*fd);
  *fd = -1;
  return {RUN_OPEN_INPUT, err};
}

// Opens the output without truncating it, so that an output that turns out
// to be the input can be refused before anything is lost.
run_outcome open_output(const char* path, const struct stat* input_st, int* fd, struct stat* st) {
  *fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (*fd < 0) return {RUN_CREATE_OUTPUT, errno};
  run_outcome o;
  if (fstat(*fd, st) != 0) {
    o = {RUN_CREATE_OUTPUT, errno};
  } else if (is_stand_in(st)) {
    o = {RUN_CREATE_OUTPUT, ENOENT};
  } else if (S_ISREG(st->st_mode) && st->st_dev == input_st->st_dev && st->st_ino == input_st->st_ino) {
    o = {RUN_SAME_FILE, 0};
  } else if (S_ISREG(st->st_mode) && st->st_size > 0 && ftruncate(*fd, 0) != 0) {
    // An empty file is left alone: truncating it anyway makes ext4 start
    // writing the data back at close, as it does for files that were
    // replaced.
    o = {RUN_CREATE_OUTPUT, errno};
  }
  if (o.failure != RUN_OK) {
    close(*fd);
    *fd = -1;
  }
  return o;
}

run_outcome parse_args(int argc, char** argv, run_args* a) {
  a->program = argc > 0 ? argv[0] : "naltoggle";
  if (argc < 4) return {RUN_USAGE, 0};
  a->input_path = argv[1];
  a->output_path = argv[2];
  a->mode = std::strtoll(argv[3], nullptr, 10);
  return {};
}

// Runs the filter between the open files. After a failed write to a regular
// file the output is cut back to the last unit whose line was printed, so
// that it holds exactly what was reported.
run_outcome filter_between(const run_args& a, int input_fd, int output_fd, bool output_is_regular, filter_state* fs) {
  int in = input_fd;
  int out = output_fd;
  int listing = STDOUT_FILENO;
  if (!filter_init(fs, byte_source{read_fd, &in}, byte_sink{write_fd, &out}, byte_sink{write_fd, &listing}, a.mode)) {
    return {RUN_NO_MEMORY, 0};
  }
  while (read_unit(fs) > 0) {
  }
  filter_flush(fs);
  if (fs->failure.kind == FAIL_WRITE_OUTPUT && output_is_regular) {
    // The write failure is the one to report; a failed cut leaves the
    // output as the failed write left it.
    (void)ftruncate(output_fd, static_cast<off_t>(fs->out.reported_end));
  }
  return {RUN_FILTER, 0};
}

}  // namespace

void reserve_standard_streams() {
  for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // An empty memory file sealed against writing: writes to it fail, as
    // they do on a closed stream, and its identity is this process's own,
    // so a path that reopens it is recognised. dup2 puts it on fd even when
    // a lower descriptor (a closed standard input) is free too.
    const int stand_in = memfd_create("closed standard stream", MFD_ALLOW_SEALING);
    if (stand_in < 0) return;
    struct stat st;
    if (fcntl(stand_in, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0 ||
        fstat(stand_in, &st) != 0) {
      close(stand_in);
      return;
    }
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

int run_filter(int argc, char** argv) {
  reserve_standard_streams();
  // Writes to a closed pipe fail with EPIPE instead of ending the process,
  // so that the output file is completed or the failure reported.
  signal(SIGPIPE, SIG_IGN);
  run_args a{};
  run_outcome o = parse_args(argc, argv, &a);
  if (o.failure != RUN_OK) return report(a, o, nullptr);

  int input_fd = -1;
  struct stat input_st;
  o = open_input(a.input_path, &input_fd, &input_st);
  if (o.failure != RUN_OK) return report(a, o, nullptr);
  int output_fd = -1;
  struct stat output_st;
  o = open_output(a.output_path, &input_st, &output_fd, &output_st);
  if (o.failure != RUN_OK) {
    close(input_fd);
    return report(a, o, nullptr);
  }

  filter_state fs;
  o = filter_between(a, input_fd, output_fd, S_ISREG(output_st.st_mode), &fs);
  int status = report(a, o, &fs);
  filter_release(&fs);
  // A close failure is reported only when nothing failed before it.
  if (close(input_fd) != 0 && status == EXIT_OK) status = report(a, {RUN_CLOSE_INPUT, errno}, nullptr);
  if (close(output_fd) != 0 && status == EXIT_OK) status = report(a, {RUN_CLOSE_OUTPUT, errno}, nullptr);
  return status;
}

}  // namespace naltoggle
