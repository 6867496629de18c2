#include "repeater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace picrepeat {

bool compute_frame_size(long long width, long long height, long long* frame_size) {
  // Both factors below 2^31 keep the product below 2^62.
  if (width <= 0 || height <= 0 || width > MAX_FRAME_SIZE || height > MAX_FRAME_SIZE) return false;
  const long long size = width * height * 3 / 2;
  if (size > MAX_FRAME_SIZE) return false;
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

namespace {

long long read_fd(void* ctx, uint8_t* buf, size_t cap) {
  const ssize_t n = read(*static_cast<int*>(ctx), buf, cap);
  return n < 0 ? -errno : n;
}

long long writev_fd(void* ctx, const iovec* iov, int count) {
  const ssize_t n = writev(*static_cast<int*>(ctx), iov, count);
  return n < 0 ? -errno : n;
}

void message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

}  // namespace

int run_repeater(int argc, char** argv) {
  // With standard output closed, the output file could be given descriptor
  // 1 and receive the messages: keep it taken.
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) {
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd > STDOUT_FILENO) {
      dup2(null_fd, STDOUT_FILENO);
      close(null_fd);
    }
  }
  if (argc < 7) {
    message("usage: %s input output width height frm dup\n", argc > 0 ? argv[0] : "picrepeat");
    return 1;
  }
  const char* input_path = argv[1];
  const char* output_path = argv[2];
  const long long width = std::strtoll(argv[3], nullptr, 10);
  const long long height = std::strtoll(argv[4], nullptr, 10);
  const long long frm = std::strtoll(argv[5], nullptr, 10);
  const long long dup = std::strtoll(argv[6], nullptr, 10);
  long long frame_size = 0;
  if (!compute_frame_size(width, height, &frame_size)) {
    if (width <= 0 || height <= 0) {
      message("width and height must be positive, not %lld x %lld\n", width, height);
    } else {
      message("a %lld x %lld frame is larger than %lld bytes\n", width, height, MAX_FRAME_SIZE);
    }
    return 1;
  }

  const int input_fd = open(input_path, O_RDONLY | O_CLOEXEC);
  if (input_fd < 0) {
    message("can't open %s: %s\n", input_path, std::strerror(errno));
    return 1;
  }
  struct stat input_st;
  const int input_err = fstat(input_fd, &input_st) != 0 ? errno : S_ISDIR(input_st.st_mode) ? EISDIR : 0;
  if (input_err != 0) {
    message("can't open %s: %s\n", input_path, std::strerror(input_err));
    close(input_fd);
    return 1;
  }
  // Opened without O_TRUNC: an output that is the input itself is refused
  // before a byte of it is lost.
  const int output_fd = open(output_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  struct stat output_st;
  const char* output_problem = nullptr;
  int output_err = 0;
  if (output_fd < 0 || fstat(output_fd, &output_st) != 0) {
    output_err = errno;
  } else if (S_ISREG(output_st.st_mode) && output_st.st_dev == input_st.st_dev &&
             output_st.st_ino == input_st.st_ino) {
    output_problem = "input and output are the same file";
  } else if (S_ISREG(output_st.st_mode) && output_st.st_size > 0 && ftruncate(output_fd, 0) != 0) {
    output_err = errno;
  }
  if (output_err != 0 || output_problem != nullptr) {
    if (output_problem != nullptr) {
      message("%s: %s\n", output_problem, output_path);
    } else {
      message("can't create %s: %s\n", output_path, std::strerror(output_err));
    }
    if (output_fd >= 0) close(output_fd);
    close(input_fd);
    return 1;
  }

  int status = 0;
  uint8_t* frame = nullptr;
  if (frm > 0) {
    frame = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(frame_size)));
    if (frame == nullptr) {
      message("out of memory for a frame of %lld bytes\n", frame_size);
      status = 1;
    }
  }
  if (status == 0) {
    int in = input_fd;
    int out = output_fd;
    repeater_state rs{read_fd, &in, writev_fd, &out, frame, static_cast<size_t>(frame_size), frm, dup, 0, 0};
    switch (repeat_frames(&rs)) {
      case REPEAT_OK:
        break;
      case REPEAT_SHORT_INPUT:
        message("%s holds %lld whole frames of %lld bytes, %lld asked for\n", input_path, rs.frames_read,
                frame_size, frm);
        status = 1;
        break;
      case REPEAT_READ_ERROR:
        message("can't read %s: %s\n", input_path, std::strerror(rs.err));
        status = 1;
        break;
      case REPEAT_WRITE_ERROR:
        message("can't write %s: %s\n", output_path, std::strerror(rs.err));
        status = 1;
        break;
    }
  }
  if (close(input_fd) != 0 && status == 0) {
    message("can't close %s: %s\n", input_path, std::strerror(errno));
    status = 1;
  }
  if (close(output_fd) != 0 && status == 0) {
    message("can't close %s: %s\n", output_path, std::strerror(errno));
    status = 1;
  }
  std::free(frame);
  return status;
}

}  // namespace picrepeat
