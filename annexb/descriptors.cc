#include "descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace annexb {

namespace {

// Longest writev handed to the kernel at once; IOV_MAX on Linux is 1024.
constexpr int WRITEV_ENTRIES = 1024;

// The stand-in that reserve_standard_streams put on descriptor 1 or 2, if
// any: a sealed, empty memory file, unique to this process.
bool stand_in_exists = false;
dev_t stand_in_dev;
ino_t stand_in_ino;

}  // namespace

bool is_stand_in(const struct stat* st) {
  return stand_in_exists && st->st_dev == stand_in_dev && st->st_ino == stand_in_ino;
}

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

}  // namespace annexb
