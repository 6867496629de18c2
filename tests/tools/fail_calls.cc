// A preload library for the fault tests: the calls named in FAIL_CALLS
// (comma-separated) fail:
//   memfd_create, pipe      with ENOSYS, as on an old kernel or in a sandbox
//                           that blocks them;
//   realloc, aligned_alloc  with ENOMEM for more than LARGE_ALLOCATION
//                           bytes, as when memory runs out while a program
//                           holds a large unit or frame; smaller ones, which
//                           the C++ runtime and the programs make at start,
//                           still work;
//   writev                  the first writev to a regular file writes half
//                           of what it is asked, and then the process gets
//                           SIGINT, as when a signal comes to a write that a
//                           network or FUSE file system then cuts short;
//   read                    reads of a regular file fail with EIO once
//                           READ_FAILS_AFTER bytes of it have been read
//                           (300000 when unset), as a disk that fails in
//                           the middle of a file.
//   LD_PRELOAD=libfail_calls.so FAIL_CALLS=memfd_create PROGRAM ...
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t LARGE_ALLOCATION = size_t{1} << 20;

bool told_to_fail(const char* call) {
  const char* list = std::getenv("FAIL_CALLS");
  if (list == nullptr) return false;
  const size_t len = std::strlen(call);
  for (const char* at = std::strstr(list, call); at != nullptr; at = std::strstr(at + 1, call)) {
    const bool starts = at == list || at[-1] == ',';
    const bool ends = at[len] == '\0' || at[len] == ',';
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

extern "C" int memfd_create(const char* name, unsigned int flags) {
  if (told_to_fail("memfd_create")) {
    errno = ENOSYS;
    return -1;
  }
  using real_fn = int (*)(const char*, unsigned int);
  static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "memfd_create"));
  return real(name, flags);
}

extern "C" int pipe(int fds[2]) {
  if (told_to_fail("pipe")) {
    errno = ENOSYS;
    return -1;
  }
  using real_fn = int (*)(int*);
  static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "pipe"));
  return real(fds);
}

extern "C" void* realloc(void* memory, size_t size) {
  if (size > LARGE_ALLOCATION && told_to_fail("realloc")) {
    errno = ENOMEM;
    return nullptr;
  }
  using real_fn = void* (*)(void*, size_t);
  static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "realloc"));
  return real(memory, size);
}

extern "C" void* aligned_alloc(size_t alignment, size_t size) {
  if (size > LARGE_ALLOCATION && told_to_fail("aligned_alloc")) {
    errno = ENOMEM;
    return nullptr;
  }
  using real_fn = void* (*)(size_t, size_t);
  static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "aligned_alloc"));
  return real(alignment, size);
}

extern "C" ssize_t writev(int fd, const iovec* iov, int count) {
  using real_fn = ssize_t (*)(int, const iovec*, int);
  static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "writev"));
  static bool cut_one = false;
  size_t asked = 0;
  for (int v = 0; v < count; v++) asked += iov[v].iov_len;
  struct stat st;
  if (cut_one || asked < 2 || !told_to_fail("writev") || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return real(fd, iov, count);
  }
  cut_one = true;
  std::vector<iovec> half;
  size_t left = asked / 2;
  for (int v = 0; v < count && left > 0; v++) {
    const size_t take = left < iov[v].iov_len ? left : iov[v].iov_len;
    half.push_back(iovec{iov[v].iov_base, take});
    left -= take;
  }
  const ssize_t written = real(fd, half.data(), static_cast<int>(half.size()));
  raise(SIGINT);
  return written;
}

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  using real_fn = ssize_t (*)(int, void*, size_t);
  static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "read"));
  static size_t read_so_far = 0;
  struct stat st;
  if (!told_to_fail("read") || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return real(fd, buf, count);
  const char* after = std::getenv("READ_FAILS_AFTER");
  const size_t limit = after != nullptr ? std::strtoull(after, nullptr, 10) : 300000;
  if (read_so_far >= limit) {
    errno = EIO;
    return -1;
  }
  const ssize_t n = real(fd, buf, count < limit - read_so_far ? count : limit - read_so_far);
  if (n > 0) read_so_far += static_cast<size_t>(n);
  return n;
}
