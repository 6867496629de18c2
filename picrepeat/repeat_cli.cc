#include "repeat_cli.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "repeater.h"
#include "version.h"

namespace picrepeat {

namespace {

// Alignment of the frame buffer: the kernel copies into a read buffer that
// starts on a page boundary markedly faster on some processors (AMD's: see
// the README's Performance section) than into one 16 bytes past a cache
// line.
constexpr size_t READ_BUFFER_ALIGNMENT = 4096;

// What ended a run, with what its message names. One record, so that the
// one report() prints every message.
enum run_failure {
  RUN_OK,
  RUN_USAGE,
  RUN_HELP,
  RUN_VERSION,
  RUN_STDOUT_CLOSED,  // the output is "-" and standard output is closed
  RUN_SIZE_NOT_POSITIVE,
  RUN_FRAME_TOO_LARGE,
  RUN_INPUT_IS_TERMINAL,   // the input is "-" and standard input a terminal
  RUN_OUTPUT_IS_TERMINAL,  // the frames go to standard output, a terminal
  RUN_OPEN_INPUT,
  RUN_CREATE_OUTPUT,
  RUN_SAME_FILE,
  RUN_REPORT_IS_INPUT,   // the messages would go into the input file
  RUN_REPORT_IN_STREAM,  // standard error goes where the frames go
  RUN_NO_MEMORY,
  RUN_SHORT_INPUT,
  RUN_READ,
  RUN_WRITE,
  RUN_CLOSE_INPUT,
  RUN_CLOSE_OUTPUT,
  RUN_INTERRUPTED,  // a signal stopped the run; the status is 128 and its number
};

struct run_outcome {
  run_failure failure = RUN_OK;
  int err = 0;  // errno for the open, create, read, write and close failures
  long long frames_read = 0;  // whole frames read, for RUN_SHORT_INPUT
  long long frames_written = 0;  // whole frames the output holds, for RUN_INTERRUPTED
};

// The command line, as read. "-" stands for standard input or output; the
// names are what messages call the two files.
struct run_args {
  const char* program;
  const char* input_path;
  const char* output_path;
  const char* input_name;
  const char* output_name;
  bool input_is_stdin;
  bool output_is_stdout;  // "-" or a name of standard output
  bool output_is_dash;
  long long width, height, frm, dup;
  long long frame_size;
};

// The stand-in that reserve_standard_streams put on descriptor 1 or 2, if
// any: a sealed, empty memory file, unique to this process.
// Twin of the stand-in record and is_stand_in in streamio/descriptors.cc.
bool stand_in_exists = false;
dev_t stand_in_dev;
ino_t stand_in_ino;

constexpr const char* PROGRAM_NAME = "picrepeat";

// Where the messages go: standard output, or standard error when the frames
// themselves go to standard output.
int report_fd = STDOUT_FILENO;

bool is_stand_in(const struct stat* st) {
  return stand_in_exists && st->st_dev == stand_in_dev && st->st_ino == stand_in_ino;
}

// The signal that interrupted the run, or 0.
volatile sig_atomic_t caught_signal = 0;

void note_interrupt(int signal_number) { caught_signal = signal_number; }

// An EINTR to give up on: the run was interrupted.
bool stop_on(int err) { return err == EINTR && caught_signal != 0; }

// SIGINT, SIGTERM and SIGHUP (those not ignored when the run began) end a
// run at its next read or batch of copies: the handler only notes the
// signal, and the repeater, seeing caught_signal, begins no more reads or
// writes, so that the run stops with its output cut back to whole frames
// and says so. Twin of catch_interrupts in streamio/descriptors.cc.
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

// One read; retries EINTR, and a descriptor left non-blocking by whoever
// handed it over (an empty pipe then answers EAGAIN) is waited for instead
// of failing. Once the run is interrupted it reads nothing more and returns
// -EINTR. Twin of read_fd in streamio/descriptors.cc.
long long read_fd(void* ctx, uint8_t* buf, size_t cap) {
  const int fd = *static_cast<int*>(ctx);
  for (;;) {
    if (caught_signal != 0) return -EINTR;
    const ssize_t n = read(fd, buf, cap);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (errno != EINTR) return -errno;
  }
}

// One writev; retries EINTR, and a descriptor left non-blocking by whoever
// handed it over (a full pipe then answers EAGAIN) is waited for instead of
// failing. A write that waits when the run is interrupted returns -EINTR.
// Twin of write_fd in streamio/descriptors.cc, one writev a call: the
// repeater continues short writes itself.
long long writev_fd(void* ctx, const iovec* iov, int count) {
  const int fd = *static_cast<int*>(ctx);
  for (;;) {
    const ssize_t n = writev(fd, iov, count);
    if (n >= 0) return n;
    if (stop_on(errno)) return -EINTR;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
    pollfd ready{fd, POLLOUT, 0};
    if (poll(&ready, 1, -1) >= 0) continue;
    if (stop_on(errno)) return -EINTR;
    if (errno != EINTR) return -errno;
  }
}

// Writes text whole to the report stream; when that fails (a closed or full
// standard output), to standard error instead, since there is nowhere else
// to say it.
// A regular file that a message fills part-way (a full disk, a size limit)
// is cut back to where the message began, so that no line is left cut.
// Twin of write_lines_fd in streamio/descriptors.cc, and of the stream tools' print_message.
void print_text(const std::string& text) {
  int fd = report_fd;
  for (int attempt = 0; attempt < 2; attempt++) {
    struct stat st;
    off_t start = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      const int flags = fcntl(fd, F_GETFL);
      start = flags >= 0 && (flags & O_APPEND) != 0 ? st.st_size : lseek(fd, 0, SEEK_CUR);
    }
    size_t done = 0;
    while (done < text.size()) {
      const iovec rest{const_cast<char*>(text.data()) + done, text.size() - done};
      // Gives up (-EINTR) only on a write that waits after an interrupt.
      const long long w = writev_fd(&fd, &rest, 1);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    if (done == text.size()) return;
    if (done > 0 && start >= 0 && ftruncate(fd, start) == 0) lseek(fd, start, SEEK_SET);
    if (fd == STDERR_FILENO) return;
    fd = STDERR_FILENO;
  }
}

std::string format_text(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  std::string text;
  if (n >= 0) {
    text.assign(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

// Prints one message line whole, whatever the length of the paths in it, as
// "picrepeat: TEXT".
void message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_text(std::string(PROGRAM_NAME) + ": " + format_text(format, args));
  va_end(args);
}

// Prints the usage and the version, which carry no program name in front.
void message_as_is(const char* format, ...) __attribute__((format(printf, 1, 2)));
void message_as_is(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_text(format_text(format, args));
  va_end(args);
}

int report(const run_args& args, const run_outcome& outcome) {
  const char* reason = std::strerror(outcome.err);
  switch (outcome.failure) {
    case RUN_OK:
      return EXIT_OK;
    case RUN_USAGE:
      message_as_is("usage: %s input output width height frm dup\n", args.program);
      break;
    case RUN_HELP:
      message_as_is("usage: %s input output width height frm dup\n"
                    "       %s -h | --help | -V | --version\n"
                    "Writes each of the first frm frames of the raw 8-bit 4:2:0 file input dup\n"
                    "times in a row to output.\n"
                    "  input          raw frames: a file, a pipe, or - for standard input\n"
                    "  output         created or truncated, or - for standard output\n"
                    "  width height   picture size in luma samples; a frame is\n"
                    "                 width * height * 3 / 2 bytes, the division truncating\n"
                    "  frm            frames to take from the start of the input\n"
                    "  dup            copies of each frame\n"
                    "  -h, --help     this text\n"
                    "  -V, --version  the version\n"
                    "Examples:\n"
                    "  picrepeat clip.yuv slow.yuv 176 144 300 3\n"
                    "      each of the first 300 frames of a QCIF clip three times\n"
                    "  picrepeat clip.yuv - 1280 720 1 250 |\n"
                    "      ffmpeg -f rawvideo -pix_fmt yuv420p -s 1280x720 -i - still.mp4\n"
                    "      a 10-second still of the first frame at 25 frames a second\n",
                    args.program, args.program);
      return EXIT_OK;
    case RUN_VERSION:
      message_as_is("%s %s\n", PROGRAM_NAME, VIDEOTOOLS_VERSION);
      return EXIT_OK;
    case RUN_STDOUT_CLOSED:
      message("can't write the frames to standard output: %s\n", std::strerror(EBADF));
      break;
    case RUN_SIZE_NOT_POSITIVE:
      message("width and height must be positive, not %lld x %lld\n", args.width, args.height);
      break;
    case RUN_FRAME_TOO_LARGE:
      message("a %lld x %lld frame is larger than %lld bytes\n", args.width, args.height, MAX_FRAME_SIZE);
      break;
    case RUN_INPUT_IS_TERMINAL:
      message("refusing to read a binary stream from a terminal\n");
      break;
    case RUN_OUTPUT_IS_TERMINAL:
      message("refusing to write a binary stream to a terminal\n");
      break;
    case RUN_OPEN_INPUT:
    case RUN_CREATE_OUTPUT:
      // An open that waited for the other end of a FIFO, and was
      // interrupted: the run stops as at any other point. Twin of
      // report_failed_open in streamio/stream_tool.cc.
      if (stop_on(outcome.err)) {
        message("interrupted\n");
        return 128 + caught_signal;
      }
      if (outcome.failure == RUN_OPEN_INPUT) {
        message("can't open %s: %s\n", args.input_name, reason);
      } else {
        message("can't create %s: %s\n", args.output_name, reason);
      }
      break;
    case RUN_SAME_FILE:
      message("input and output are the same file: %s\n", args.output_name);
      break;
    case RUN_REPORT_IS_INPUT:
      // Printed on the other standard stream.
      message("%s is the input file %s\n", report_fd == STDOUT_FILENO ? "standard error" : "standard output",
              args.input_name);
      break;
    case RUN_REPORT_IN_STREAM:
      message("standard error goes where the frames go (%s), so messages would run into them; send standard error "
              "elsewhere\n",
              args.output_name);
      break;
    case RUN_NO_MEMORY:
      message("out of memory for a frame of %lld bytes\n", args.frame_size);
      break;
    case RUN_SHORT_INPUT:
      message("%s holds %lld whole frames of %lld bytes, %lld asked for\n", args.input_name, outcome.frames_read,
              args.frame_size, args.frm);
      break;
    case RUN_READ:
      message("can't read %s: %s\n", args.input_name, reason);
      break;
    case RUN_WRITE:
      if (args.output_is_dash) {
        message("can't write the frames to standard output: %s\n", reason);
      } else {
        message("can't write %s: %s\n", args.output_name, reason);
      }
      break;
    case RUN_CLOSE_INPUT:
      message("can't close %s: %s\n", args.input_name, reason);
      break;
    case RUN_CLOSE_OUTPUT:
      message("can't close %s: %s\n", args.output_name, reason);
      break;
    case RUN_INTERRUPTED:
      // Killed by a signal, as a shell reports it: 128 and its number.
      message("interrupted; %s holds %lld whole frames\n", args.output_name, outcome.frames_written);
      return 128 + caught_signal;
  }
  return EXIT_FAILURE_STATUS;
}

// Opens the input, or takes standard input for "-"; a directory is refused
// as it would be by read. Twin of open_input in streamio/stream_files.cc.
run_outcome open_input(const run_args& args, int* fd, struct stat* st) {
  *fd = args.input_is_stdin ? dup(STDIN_FILENO) : open(args.input_path, O_RDONLY | O_CLOEXEC);
  if (*fd < 0) return {RUN_OPEN_INPUT, errno};
  const int err = fstat(*fd, st) != 0 ? errno : S_ISDIR(st->st_mode) ? EISDIR : is_stand_in(st) ? ENOENT : 0;
  if (err == 0) return {};
  close(*fd);
  *fd = -1;
  return {RUN_OPEN_INPUT, err};
}

// Twins of same_file and carries_bytes in streamio/stream_files.cc.
bool same_file(const struct stat* a, const struct stat* b) { return a->st_dev == b->st_dev && a->st_ino == b->st_ino; }

// Files, pipes and sockets carry what is written to them on; a terminal or
// a device such as /dev/null does not, so sharing one is harmless.
bool carries_bytes(const struct stat* st) { return S_ISREG(st->st_mode) || S_ISFIFO(st->st_mode) || S_ISSOCK(st->st_mode); }

// True when the output is where standard output goes: "-" or a name of it,
// or the same file, pipe or socket (the file standard output was redirected
// to). Twin of goes_to_standard_output in streamio/stream_files.cc.
bool output_is_standard_output(const run_args& args, const struct stat* output_st) {
  if (args.output_is_stdout) return true;
  struct stat stdout_st;
  return fstat(STDOUT_FILENO, &stdout_st) == 0 && carries_bytes(output_st) && same_file(output_st, &stdout_st);
}

// Opens the output without truncating it, so that an output that turns out
// to be the input can be refused before a byte of it is lost. For standard
// output it takes the descriptor as the shell left it: never truncated,
// since it may be a file opened for appending. Refuses a standard error that
// goes where the frames go, since a message would run into them.
// Twin of open_output in streamio/stream_files.cc.
run_outcome open_output(const run_args& args, const struct stat* input_st, int* fd, struct stat* st) {
  *fd = args.output_is_stdout ? dup(STDOUT_FILENO) : open(args.output_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (*fd < 0) return {args.output_is_dash ? RUN_STDOUT_CLOSED : RUN_CREATE_OUTPUT, errno};
  run_outcome outcome;
  struct stat stderr_st;
  if (fstat(*fd, st) != 0) {
    outcome = {RUN_CREATE_OUTPUT, errno};
  } else if (is_stand_in(st)) {
    // Standard output is closed: "-" cannot be written, and a path that
    // names it fails as it would with descriptor 1 truly closed.
    outcome = args.output_is_dash ? run_outcome{RUN_STDOUT_CLOSED, EBADF} : run_outcome{RUN_CREATE_OUTPUT, ENOENT};
  } else if (S_ISREG(st->st_mode) && same_file(st, input_st)) {
    outcome = {RUN_SAME_FILE, 0};
  } else if (output_is_standard_output(args, st) && carries_bytes(st) && fstat(STDERR_FILENO, &stderr_st) == 0 &&
             same_file(st, &stderr_st)) {
    outcome = {RUN_REPORT_IN_STREAM, 0};
  } else if (!args.output_is_stdout && S_ISREG(st->st_mode) && st->st_size > 0 && ftruncate(*fd, 0) != 0) {
    // An empty file is left alone: truncating it anyway makes ext4 start
    // writing the data back at close, as it does for files that were
    // replaced.
    outcome = {RUN_CREATE_OUTPUT, errno};
  }
  if (outcome.failure != RUN_OK) {
    close(*fd);
    *fd = -1;
  }
  return outcome;
}

// Reads a number as atoi does (strtoll, base 10): leading white space
// skipped, one sign, the digits up to the first other character, and 0
// without digits. An argument that is anything but a plain decimal number
// (an optional sign, then digits only) is read so too, with a warning,
// since a frm of "all" read as 0 or "1e3" read as 1 would pass unseen.
long long read_number(const char* name, const char* text) {
  const long long value = std::strtoll(text, nullptr, 10);
  const char* digits = text + (text[0] == '+' || text[0] == '-' ? 1 : 0);
  if (digits[0] == '\0' || digits[std::strspn(digits, "0123456789")] != '\0') {
    message("%s '%s' is not a number; read as %lld\n", name, text, value);
  }
  return value;
}

// Reads the arguments; a size that cannot make a frame is refused here,
// before any file is opened or created.
run_outcome parse_args(int argc, char** argv, run_args* args) {
  args->program = argc > 0 ? argv[0] : PROGRAM_NAME;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return {RUN_HELP, 0};
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    return {RUN_VERSION, 0};
  }
  if (argc < 7) return {RUN_USAGE, 0};
  args->input_path = argv[1];
  args->output_path = argv[2];
  args->input_is_stdin = std::strcmp(args->input_path, "-") == 0;
  args->output_is_dash = std::strcmp(args->output_path, "-") == 0;
  // Named standard output is written as standard output is, and the
  // messages go to standard error from the start whatever it is.
  // Twin of names_standard_output in streamio/stream_files.cc.
  args->output_is_stdout = args->output_is_dash || std::strcmp(args->output_path, "/dev/stdout") == 0 ||
                           std::strcmp(args->output_path, "/dev/fd/1") == 0 ||
                           std::strcmp(args->output_path, "/proc/self/fd/1") == 0;
  // The report stream is settled before the first message that might
  // follow the output onto standard output: the warnings below.
  if (args->output_is_stdout) report_fd = STDERR_FILENO;
  args->input_name = args->input_is_stdin ? "standard input" : args->input_path;
  args->output_name = args->output_is_dash ? "standard output" : args->output_path;
  args->width = read_number("width", argv[3]);
  args->height = read_number("height", argv[4]);
  args->frm = read_number("frm", argv[5]);
  args->dup = read_number("dup", argv[6]);
  if (args->width <= 0 || args->height <= 0) return {RUN_SIZE_NOT_POSITIVE, 0};
  if (!compute_frame_size(args->width, args->height, &args->frame_size)) return {RUN_FRAME_TOO_LARGE, 0};
  return {};
}

// Runs the repeater between the open files. After a failed write or an
// interrupt, a regular output is cut back to the last whole frame, so that
// it never ends in a partial one. The cut is the twin of cut_back_output in
// streamio/stream_files.cc.
run_outcome repeat_between(const run_args& args, int input_fd, int output_fd, bool output_is_regular) {
  if (args.frm <= 0) return {};
  const auto frame_size = static_cast<size_t>(args.frame_size);
  const size_t padded = (frame_size + READ_BUFFER_ALIGNMENT - 1) / READ_BUFFER_ALIGNMENT * READ_BUFFER_ALIGNMENT;
  auto* frame = static_cast<uint8_t*>(std::aligned_alloc(READ_BUFFER_ALIGNMENT, padded));
  if (frame == nullptr) return {RUN_NO_MEMORY, 0};
  int in = input_fd;
  int out = output_fd;
  repeater_state rs{read_fd, &in, writev_fd, &out, frame, frame_size, args.frm, args.dup, &caught_signal, 0, 0, 0};
  run_outcome outcome;
  switch (repeat_frames(&rs)) {
    case REPEAT_OK:
      break;
    case REPEAT_SHORT_INPUT:
      outcome = {RUN_SHORT_INPUT, 0, rs.frames_read};
      break;
    case REPEAT_READ_ERROR:
      outcome = {RUN_READ, rs.err};
      break;
    case REPEAT_WRITE_ERROR:
      outcome = {RUN_WRITE, rs.err};
      break;
    case REPEAT_INTERRUPTED:
      outcome = {RUN_INTERRUPTED, 0, rs.frames_read, rs.copies_written};
      break;
  }
  if ((outcome.failure == RUN_WRITE || outcome.failure == RUN_INTERRUPTED) && output_is_regular &&
      !args.output_is_stdout) {
    // The failure is the one to report; a failed cut leaves the output as
    // the failed write left it.
    [[maybe_unused]] const int cut =
        ftruncate(output_fd, static_cast<off_t>(rs.copies_written) * static_cast<off_t>(frame_size));
  }
  std::free(frame);
  return outcome;
}

// A descriptor that cannot be written, to stand in for a closed standard
// stream; *unique tells whether its identity in *st is this process's own,
// so that a path that reopens it can be recognised. Tried in turn: an empty
// memory file sealed against writing and reopened read-only; the read end
// of a pipe whose write end is closed (where memfd_create is missing or
// blocked); /dev/null opened read-only. A write fails with EBADF on each,
// as on a closed descriptor. Returns -1 when none can be made.
// Twin of make_stand_in in streamio/descriptors.cc.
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

// Twin of reserve_standard_streams in streamio/descriptors.cc.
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

int run_repeater(int argc, char** argv) {
  reserve_standard_streams();
  // Writes to a pipe whose reader has left fail with EPIPE, and writes past
  // a file size limit (ulimit -f) with EFBIG, instead of ending the process,
  // so that the failure is reported and the output cut back; SIGINT,
  // SIGTERM and SIGHUP stop the run cleanly (catch_interrupts). Twin of
  // start_process in streamio/stream_tool.cc.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  catch_interrupts();
  run_args args{};
  run_outcome outcome = parse_args(argc, argv, &args);
  if (outcome.failure != RUN_OK) return report(args, outcome);
  // Frames on a terminal fill the screen with bytes, and a terminal as the
  // input waits for bytes nobody types: both are refused before anything
  // is opened. Twin of the same refusals in run_stream_tool,
  // streamio/stream_tool.cc.
  if (args.input_is_stdin && isatty(STDIN_FILENO) == 1) return report(args, {RUN_INPUT_IS_TERMINAL, 0});
  if (args.output_is_stdout && isatty(STDOUT_FILENO) == 1) return report(args, {RUN_OUTPUT_IS_TERMINAL, 0});

  int input_fd = -1;
  struct stat input_st;
  outcome = open_input(args, &input_fd, &input_st);
  if (outcome.failure != RUN_OK) return report(args, outcome);
  // Messages must not be appended to the input (picrepeat in out ... >> in):
  // refused before a byte is read, and said on the other standard stream.
  // Twin of the same check in open_input_file, streamio/stream_files.cc.
  struct stat report_st;
  if (S_ISREG(input_st.st_mode) && fstat(report_fd, &report_st) == 0 && S_ISREG(report_st.st_mode) &&
      same_file(&report_st, &input_st)) {
    close(input_fd);
    report_fd = report_fd == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO;
    return report(args, {RUN_REPORT_IS_INPUT, 0});
  }
  // A size that does not divide the file is most likely the wrong size (a
  // 720x576 file given as 1280x720, or odd sizes whose chroma planes were
  // rounded up): worth a word, but the run goes on as asked.
  if (S_ISREG(input_st.st_mode) && input_st.st_size % args.frame_size != 0) {
    message("%s is %lld bytes, not a whole number of %lld-byte frames; is %lldx%lld its size?\n", args.input_name,
            static_cast<long long>(input_st.st_size), args.frame_size, args.width, args.height);
  }
  int output_fd = -1;
  struct stat output_st;
  outcome = open_output(args, &input_st, &output_fd, &output_st);
  if (outcome.failure != RUN_OK) {
    close(input_fd);
    return report(args, outcome);
  }
  if (output_is_standard_output(args, &output_st)) report_fd = STDERR_FILENO;

  outcome = repeat_between(args, input_fd, output_fd, S_ISREG(output_st.st_mode));
  // Close failures are reported only when nothing failed before them.
  // Twin of close_stream_files in streamio/stream_files.cc.
  if (close(input_fd) != 0 && outcome.failure == RUN_OK) outcome = {RUN_CLOSE_INPUT, errno};
  if (close(output_fd) != 0 && outcome.failure == RUN_OK) outcome = {RUN_CLOSE_OUTPUT, errno};
  return report(args, outcome);
}

}  // namespace picrepeat
