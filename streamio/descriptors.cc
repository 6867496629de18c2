#include "descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace streamio {

namespace {

// Longest writev handed to the kernel at once; IOV_MAX on Linux is 1024.
constexpr int WRITEV_ENTRIES = 1024;

// The stand-in that reserve_standard_streams put on descriptor 1 or 2, if
// any: a sealed, empty memory file, unique to this process.
bool stand_in_exists = false;
dev_t stand_in_dev;
ino_t stand_in_ino;

}  // namespace

namespace {

// Atomics rather than volatile sig_atomic_t: the handler sets them on the
// run's thread, and the scout's reads, on a thread of their own, look at
// them (lock-free atomics are safe in a signal handler).
std::atomic<int> caught_signal = 0;
static_assert(std::atomic<int>::is_always_lock_free);
// The event of the stoppable_input open, or -1: an interrupt sets it, so
// that a read waiting on another thread, which takes no signal, ends too.
std::atomic<int> interrupt_event_fd = -1;

// Adds 1 to the eventfd fd, which makes it readable; from a signal handler
// too (write is async-signal-safe), keeping errno.
void set_event(int fd) {
  const int saved = errno;
  const uint64_t one = 1;
  const ssize_t written = write(fd, &one, sizeof one);
  static_cast<void>(written);  // only a counter at its limit refuses, and it is readable then
  errno = saved;
}

void note_interrupt(int signal_number) {
  caught_signal = signal_number;
  const int event_fd = interrupt_event_fd;
  if (event_fd >= 0) set_event(event_fd);
}

// An EINTR to give up on: the run was interrupted.
bool stop_on(int err) { return err == EINTR && caught_signal != 0; }

}  // namespace

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read or write that waits returns EINTR, so that the
  // run does not wait on a pipe after it was told to stop.
  action.sa_flags = 0;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal ignored by whoever started the run (nohup, a shell's
    // background job) stays ignored.
    struct sigaction before {};
    if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

int interrupting_signal() { return caught_signal; }

bool is_stand_in(const struct stat* st) {
  return stand_in_exists && st->st_dev == stand_in_dev && st->st_ino == stand_in_ino;
}

namespace {

// A descriptor that cannot be written, to stand in for a closed standard
// stream; *unique tells whether its identity in *st is this process's own,
// so that a path that reopens it can be recognised. Tried in turn: an empty
// memory file sealed against writing and reopened read-only; the read end
// of a pipe whose write end is closed (where memfd_create is missing or
// blocked); /dev/null opened read-only. A write fails with EBADF on each,
// as on a closed descriptor. Returns -1 when none can be made.
int make_stand_in(struct stat* st, bool* unique) {
  *unique = true;
  const int memory = memfd_create("closed standard stream", MFD_ALLOW_SEALING);
  if (memory >= 0) {
    if (fcntl(memory, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0 &&
        fstat(memory, st) == 0) {
      const std::string self_path = "/proc/self/fd/" + std::to_string(memory);
      const int read_only = open(self_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (read_only >= 0) {
        close(memory);
        return read_only;
      }
    }
    close(memory);
  }
  int ends[2];
  if (pipe(ends) == 0) {
    close(ends[1]);
    if (fstat(ends[0], st) == 0) return ends[0];
    close(ends[0]);
  }
  *unique = false;
  return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

void reserve_standard_streams() {
  for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    struct stat st;
    bool unique = false;
    const int stand_in = make_stand_in(&st, &unique);
    if (stand_in < 0) return;
    // dup2 puts it on fd even when a lower descriptor (a closed standard
    // input) is free too; the copy on fd is not closed on exec, as the
    // stream it stands for would not be.
    if (stand_in != fd) {
      dup2(stand_in, fd);
      close(stand_in);
    } else {
      fcntl(fd, F_SETFD, 0);
    }
    if (unique) {
      stand_in_exists = true;
      stand_in_dev = st.st_dev;
      stand_in_ino = st.st_ino;
    }
    // Both closed streams share the one stand-in.
    if (fd == STDOUT_FILENO && fcntl(STDERR_FILENO, F_GETFD) < 0 && errno == EBADF) {
      dup2(STDOUT_FILENO, STDERR_FILENO);
    }
  }
}

long long read_fd(void* ctx, uint8_t* buf, size_t cap) {
  const int fd = *static_cast<int*>(ctx);
  for (;;) {
    if (caught_signal != 0) return -EINTR;
    const ssize_t n = read(fd, buf, cap);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor left non-blocking by whoever handed it over: wait for
      // data instead of taking "not yet" for a failure.
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (errno != EINTR) return -errno;
  }
}

bool open_positioned_input(positioned_input* input, int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return false;
  input->fd = fd;
  input->offset = static_cast<uint64_t>(at);
  return true;
}

long long read_positioned(void* ctx, uint8_t* buf, size_t cap) {
  auto* input = static_cast<positioned_input*>(ctx);
  for (;;) {
    if (caught_signal != 0) return -EINTR;
    const ssize_t n = pread(input->fd, buf, cap, static_cast<off_t>(input->offset));
    if (n >= 0) {
      input->offset += static_cast<uint64_t>(n);
      return n;
    }
    if (errno != EINTR) return -errno;
  }
}

void open_stoppable_input(stoppable_input* input, int fd) {
  input->fd = fd;
  input->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  interrupt_event_fd = input->stop_fd;
  // An interrupt before the event was there is seen by the read, which
  // looks at caught_signal first.
}

void close_stoppable_input(stoppable_input* input) {
  interrupt_event_fd = -1;
  if (input->stop_fd >= 0) close(input->stop_fd);
  input->stop_fd = -1;
}

long long read_stoppable_fd(void* ctx, uint8_t* buf, size_t cap) {
  auto* input = static_cast<stoppable_input*>(ctx);
  if (input->stop_fd < 0) return read_fd(&input->fd, buf, cap);
  for (;;) {
    if (caught_signal != 0) return -EINTR;
    pollfd ready[2] = {{input->fd, POLLIN, 0}, {input->stop_fd, POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (ready[1].revents != 0) return caught_signal != 0 ? -EINTR : -ECANCELED;
    if (ready[0].revents == 0) continue;
    // Readable, at its end, or failed: the read says which.
    const ssize_t n = read(input->fd, buf, cap);
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -errno;
  }
}

void stop_stoppable_read(void* ctx) {
  const auto* input = static_cast<const stoppable_input*>(ctx);
  if (input->stop_fd >= 0) set_event(input->stop_fd);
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
        if (stop_on(errno)) return -EINTR;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd ready{fd, POLLOUT, 0};
          if (poll(&ready, 1, -1) >= 0) continue;
          if (stop_on(errno)) return -EINTR;
          if (errno == EINTR) continue;
        }
        return -errno;
      }
      if (n == 0) return -EIO;
      auto written = static_cast<size_t>(n);
      while (first < batch && written >= pending[first].iov_len) {
        written -= pending[first].iov_len;
        first++;
      }
      // A signal that cut a write short returns no EINTR: the rest would
      // wait on a reader that may never come.
      if (first < batch && caught_signal != 0) return -EINTR;
      if (first < batch) {
        pending[first].iov_base = static_cast<char*>(pending[first].iov_base) + written;
        pending[first].iov_len -= written;
      }
    }
    done += batch;
  }
  return 0;
}

int write_lines_fd(void* ctx, const iovec* iov, int count) {
  const int fd = *static_cast<int*>(ctx);
  struct stat st;
  off_t start = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const int flags = fcntl(fd, F_GETFL);
    start = flags >= 0 && (flags & O_APPEND) != 0 ? st.st_size : lseek(fd, 0, SEEK_CUR);
  }
  const int rc = write_fd(ctx, iov, count);
  struct stat after;
  if (rc == 0 || start < 0 || fstat(fd, &after) != 0 || after.st_size <= start) return rc;
  // What this call wrote is the file past start; keep it up to its last
  // newline.
  auto written = static_cast<uint64_t>(after.st_size - start);
  uint64_t whole = 0;
  uint64_t at = 0;
  for (int v = 0; v < count && at < written; v++) {
    const auto* text = static_cast<const char*>(iov[v].iov_base);
    const uint64_t here = std::min<uint64_t>(iov[v].iov_len, written - at);
    for (uint64_t k = 0; k < here; k++) {
      if (text[k] == '\n') whole = at + k + 1;
    }
    at += here;
  }
  const auto keep = static_cast<off_t>(static_cast<uint64_t>(start) + whole);
  if (ftruncate(fd, keep) == 0) lseek(fd, keep, SEEK_SET);
  return rc;
}

}  // namespace streamio
