#include "filter_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "unit_reader.h"

namespace naltoggle {

namespace {

long long read_fd(void* ctx, uint8_t* buf, size_t cap) {
  const int fd = *static_cast<int*>(ctx);
  for (;;) {
    const ssize_t n = read(fd, buf, cap);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

// Writes every byte of the iovecs, continuing short writes and retrying on
// EINTR.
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

// Messages are the program's only text besides the listing; they go to
// standard output after the listing lines printed so far.
void message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void message(const char* format, ...) {
  char text[1024 + PATH_MAX];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  int out = STDOUT_FILENO;
  const iovec line{text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1};
  write_fd(&out, &line, 1);
}

// Prints the one message for how the run ended and returns the exit status.
int report(const filter_state* fs, const char* input_path, const char* output_path) {
  switch (fs->failure.kind) {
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
      message("can't read %s: %s\n", input_path, std::strerror(fs->failure.err));
      return EXIT_FAILURE_STATUS;
    case FAIL_WRITE_OUTPUT:
      message("can't write %s: %s\n", output_path, std::strerror(fs->failure.err));
      return EXIT_FAILURE_STATUS;
    case FAIL_NO_MEMORY:
      message("out of memory holding a unit of %s\n", input_path);
      return EXIT_FAILURE_STATUS;
  }
  // A reader that stops reading the listing early (naltoggle ... | head) is
  // no failure: the output was still written whole.
  if (fs->out.listing_errno != 0 && fs->out.listing_errno != EPIPE) {
    message("can't write standard output: %s\n", std::strerror(fs->out.listing_errno));
    return EXIT_FAILURE_STATUS;
  }
  return EXIT_OK;
}

int open_input(const char* path, struct stat* st) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    message("can't open %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  int err = fstat(fd, st) != 0 ? errno : S_ISDIR(st->st_mode) ? EISDIR : 0;
  if (err != 0) {
    message("can't open %s: %s\n", path, std::strerror(err));
    close(fd);
    return -1;
  }
  return fd;
}

// Opens the output without truncating it, so that an output that turns out
// to be the input can be refused before anything is lost.
int open_output(const char* path, const struct stat* input_st) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    message("can't create %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    message("can't create %s: %s\n", path, std::strerror(errno));
    close(fd);
    return -1;
  }
  if (S_ISREG(st.st_mode) && st.st_dev == input_st->st_dev && st.st_ino == input_st->st_ino) {
    message("input and output are the same file: %s\n", path);
    close(fd);
    return -1;
  }
  // An empty file is left alone: truncating it anyway makes ext4 start
  // writing the data back at close, as it does for files that were replaced.
  if (S_ISREG(st.st_mode) && st.st_size > 0 && ftruncate(fd, 0) != 0) {
    message("can't create %s: %s\n", path, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// A closed standard output or error gets /dev/null, opened read-only for
// standard output so that the listing fails there, as writes to a closed
// stream do: otherwise the output file could take descriptor 1 and receive
// the listing.
void reserve_standard_streams() {
  for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null_fd = open("/dev/null", fd == STDOUT_FILENO ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

}  // namespace

int run_filter(int argc, char** argv) {
  reserve_standard_streams();
  // Writes to a closed pipe fail with EPIPE instead of ending the process,
  // so that the output file is completed or the failure reported.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 4) {
    message("usage: %s input output mode\n", argc > 0 ? argv[0] : "naltoggle");
    return EXIT_FAILURE_STATUS;
  }
  const char* input_path = argv[1];
  const char* output_path = argv[2];
  struct stat input_st;
  int input_fd = open_input(input_path, &input_st);
  if (input_fd < 0) return EXIT_FAILURE_STATUS;
  int output_fd = open_output(output_path, &input_st);
  if (output_fd < 0) {
    close(input_fd);
    return EXIT_FAILURE_STATUS;
  }
  const long long mode = std::strtoll(argv[3], nullptr, 10);

  int listing_fd = STDOUT_FILENO;
  filter_state fs;
  int status = EXIT_FAILURE_STATUS;
  if (!filter_init(&fs, byte_source{read_fd, &input_fd}, byte_sink{write_fd, &output_fd},
                   byte_sink{write_fd, &listing_fd}, mode)) {
    message("out of memory\n");
  } else {
    while (read_unit(&fs) > 0) {
    }
    filter_flush(&fs);
    status = report(&fs, input_path, output_path);
  }
  filter_release(&fs);

  if (close(input_fd) != 0 && status == EXIT_OK) {
    message("can't close %s: %s\n", input_path, std::strerror(errno));
    status = EXIT_FAILURE_STATUS;
  }
  if (close(output_fd) != 0 && status == EXIT_OK) {
    message("can't close %s: %s\n", output_path, std::strerror(errno));
    status = EXIT_FAILURE_STATUS;
  }
  return status;
}

}  // namespace naltoggle
