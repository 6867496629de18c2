#include "stream_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "container_video.h"
#include "descriptors.h"
#include "output_queue.h"

namespace streamio {

namespace {

bool begins_like_container(const uint8_t* first, size_t len) {
  // ISO base media (MP4, MOV, 3GP): a box size, then the type "ftyp".
  if (len >= 8 && std::memcmp(first + 4, "ftyp", 4) == 0) return true;
  // Matroska and WebM: the EBML magic number.
  if (len >= 4 && first[0] == 0x1A && first[1] == 0x45 && first[2] == 0xDF && first[3] == 0xA3) return true;
  // MPEG-TS: a sync byte every 188 bytes, three in a row where the input
  // is that long, two in a shorter one.
  constexpr size_t TS_PACKET = 188;
  return len > TS_PACKET && first[0] == 0x47 && first[TS_PACKET] == 0x47 &&
         (len <= 2 * TS_PACKET || first[2 * TS_PACKET] == 0x47);
}

}  // namespace

input_kind classify_input(const uint8_t* first, size_t len, uint64_t total) {
  if (total == 0) return INPUT_EMPTY;
  if (!begins_like_container(first, len)) return INPUT_OTHER;
  const int video = container_video(first, len);
  return video == VIDEO_H264 ? INPUT_H264_CONTAINER : video == VIDEO_H265 ? INPUT_H265_CONTAINER : INPUT_CONTAINER;
}

input_kind classify_scanned_input(const annexb::annexb_scanner& scan) {
  size_t len = 0;
  uint64_t total = 0;
  const uint8_t* first = annexb::scanner_first_bytes(&scan, &len, &total);
  return classify_input(first, len, total);
}

void report_not_annex_b(const message_stream& report, const stream_paths& paths, input_kind kind) {
  const char* const in = paths.input_is_stdin ? "IN" : paths.input_path;
  switch (kind) {
    case INPUT_EMPTY:
      message(report, "%s is empty\n", paths.input_name);
      break;
    case INPUT_H264_CONTAINER:
      message(report, "%s is not an H.264 Annex B byte stream; from a container, get one with: "
              "ffmpeg -i %s -c:v copy -bsf:v h264_mp4toannexb -f h264 OUT\n",
              paths.input_name, in);
      break;
    case INPUT_H265_CONTAINER:
      message(report, "%s is not an H.265 Annex B byte stream; from a container, get one with: "
              "ffmpeg -i %s -c:v copy -bsf:v hevc_mp4toannexb -f hevc OUT\n",
              paths.input_name, in);
      break;
    case INPUT_CONTAINER:
      message(report, "%s is not an H.264 or H.265 Annex B byte stream; from a container, get one with: "
              "ffmpeg -i %s -c:v copy -bsf:v h264_mp4toannexb -f h264 OUT (H.264) or "
              "ffmpeg -i %s -c:v copy -bsf:v hevc_mp4toannexb -f hevc OUT (H.265)\n",
              paths.input_name, in, in);
      break;
    case INPUT_OTHER:
      message(report, "%s is not an H.264 Annex B byte stream\n", paths.input_name);
      break;
  }
}

namespace {

// The names a path may give standard output by: written to as standard
// output is, never truncated, and the messages go to standard error
// from the start of the run.
bool names_standard_output(const char* path) {
  return std::strcmp(path, "-") == 0 || std::strcmp(path, "/dev/stdout") == 0 || std::strcmp(path, "/dev/fd/1") == 0 ||
         std::strcmp(path, "/proc/self/fd/1") == 0;
}

bool same_file(const struct stat* a, const struct stat* b) { return a->st_dev == b->st_dev && a->st_ino == b->st_ino; }

// Files, pipes and sockets carry what is written to them on; a terminal or
// a device such as /dev/null does not, so sharing one is harmless.
bool carries_bytes(const struct stat* st) { return S_ISREG(st->st_mode) || S_ISFIFO(st->st_mode) || S_ISSOCK(st->st_mode); }

}  // namespace

void text_off_standard_output(message_stream* report, int* listing_fd) {
  report->fd = STDERR_FILENO;
  if (listing_fd != nullptr && *listing_fd == STDOUT_FILENO) *listing_fd = STDERR_FILENO;
}

void read_stream_paths(const char* input, const char* output, stream_paths* paths, message_stream* report,
                       int* listing_fd) {
  paths->input_path = input;
  paths->output_path = output;
  paths->input_is_stdin = std::strcmp(input, "-") == 0;
  paths->output_is_stdout = output != nullptr && names_standard_output(output);
  paths->input_name = paths->input_is_stdin ? "standard input" : input;
  paths->output_name = output == nullptr ? nullptr : std::strcmp(output, "-") == 0 ? "standard output" : output;
  if (paths->output_is_stdout) text_off_standard_output(report, listing_fd);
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

// True when the output is where standard output goes: named so, or the very
// file, pipe or socket standard output goes to.
bool goes_to_standard_output(const stream_paths& paths, const struct stat* output_st) {
  if (paths.output_is_stdout) return true;
  struct stat stdout_st;
  return fstat(STDOUT_FILENO, &stdout_st) == 0 && carries_bytes(output_st) && same_file(output_st, &stdout_st);
}

// True when standard error goes where the stream goes, so that the listing
// and the messages would run through it.
bool report_runs_into_stream(const stream_paths& paths, const struct stat* output_st) {
  struct stat stderr_st;
  return goes_to_standard_output(paths, output_st) && fstat(STDERR_FILENO, &stderr_st) == 0 && carries_bytes(output_st) &&
         same_file(output_st, &stderr_st);
}

open_status open_output(const stream_paths& paths, const struct stat* input_st, int* fd, struct stat* st, int* err) {
  const bool to_stdout = paths.output_is_stdout;
  const bool dash = std::strcmp(paths.output_path, "-") == 0;
  *fd = to_stdout ? dup(STDOUT_FILENO) : open(paths.output_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (*fd < 0) {
    *err = errno;
    return dash ? OPEN_STDOUT_CLOSED : OPEN_OUTPUT_FAILED;
  }
  open_status status = OPENED;
  *err = 0;
  if (fstat(*fd, st) != 0) {
    *err = errno;
    status = OPEN_OUTPUT_FAILED;
  } else if (is_stand_in(st)) {
    // Standard output is closed: "-" cannot be written, and a path that
    // names it fails as it would with descriptor 1 truly closed.
    *err = dash ? EBADF : ENOENT;
    status = dash ? OPEN_STDOUT_CLOSED : OPEN_OUTPUT_FAILED;
  } else if (S_ISREG(st->st_mode) && same_file(st, input_st)) {
    status = OPEN_SAME_FILE;
  } else if (report_runs_into_stream(paths, st)) {
    status = OPEN_REPORT_IN_STREAM;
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

}  // namespace

open_status open_input_file(const stream_paths& paths, message_stream* report, int listing_fd, open_files* files,
                            int* err) {
  *files = open_files{};
  struct stat input_st;
  files->input_fd = open_input(paths, &input_st, err);
  if (files->input_fd < 0) return OPEN_INPUT_FAILED;
  // The listing and the messages must not be appended to the input while it
  // is read (tool in out 0 >> in): refused before a byte is read, and said
  // on the other standard stream.
  for (const int text_fd : {report->fd, listing_fd}) {
    struct stat text_st;
    if (text_fd >= 0 && S_ISREG(input_st.st_mode) && fstat(text_fd, &text_st) == 0 && S_ISREG(text_st.st_mode) &&
        same_file(&text_st, &input_st)) {
      close(files->input_fd);
      files->input_fd = -1;
      files->refused_report = standard_stream_name(text_fd);
      report->fd = text_fd == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO;
      return OPEN_REPORT_IS_INPUT;
    }
  }
  return OPENED;
}

open_status open_output_file(const stream_paths& paths, message_stream* report, int* listing_fd, open_files* files,
                             int* err) {
  struct stat input_st;
  if (fstat(files->input_fd, &input_st) != 0) {
    *err = errno;
    return OPEN_INPUT_FAILED;
  }
  struct stat output_st;
  const open_status status = open_output(paths, &input_st, &files->output_fd, &output_st, err);
  if (status != OPENED) return status;
  files->output_is_regular = S_ISREG(output_st.st_mode) && !paths.output_is_stdout;
  files->output_start = annexb::NO_OUTPUT_POSITION;
  if (S_ISREG(output_st.st_mode)) {
    // An output opened for appending is written at its end.
    const int flags = fcntl(files->output_fd, F_GETFL);
    const off_t at = flags >= 0 && (flags & O_APPEND) != 0 ? output_st.st_size : lseek(files->output_fd, 0, SEEK_CUR);
    if (at >= 0) files->output_start = static_cast<uint64_t>(at);
  }
  if (goes_to_standard_output(paths, &output_st)) text_off_standard_output(report, listing_fd);
  return OPENED;
}

void report_write_failure(const message_stream& report, const stream_paths& paths, int err) {
  if (std::strcmp(paths.output_path, "-") == 0) {
    message(report, "can't write the stream to standard output: %s\n", std::strerror(err));
  } else {
    message(report, "can't write %s: %s\n", paths.output_name, std::strerror(err));
  }
}

void report_open_failure(const message_stream& report, const stream_paths& paths, const open_files& files,
                         open_status status, int err) {
  switch (status) {
    case OPENED:
      break;
    case OPEN_INPUT_FAILED:
      message(report, "can't open %s: %s\n", paths.input_name, std::strerror(err));
      break;
    case OPEN_OUTPUT_FAILED:
      message(report, "can't create %s: %s\n", paths.output_name, std::strerror(err));
      break;
    case OPEN_SAME_FILE:
      message(report, "input and output are the same file: %s\n", paths.output_name);
      break;
    case OPEN_STDOUT_CLOSED:
      message(report, "can't write the stream to standard output: %s\n", std::strerror(EBADF));
      break;
    case OPEN_REPORT_IS_INPUT:
      message(report, "%s is the input file %s\n", files.refused_report, paths.input_name);
      break;
    case OPEN_REPORT_IN_STREAM:
      message(report, "standard error goes where the stream goes (%s), so the listing and messages would run into the "
              "stream; send standard error elsewhere\n",
              paths.output_name);
      break;
  }
}

bool close_stream_files(const stream_paths& paths, const open_files& files, const message_stream* report) {
  bool closed = true;
  const struct {
    int fd;
    const char* name;
  } in_order[] = {{files.input_fd, paths.input_name}, {files.output_fd, paths.output_name}};
  for (const auto& file : in_order) {
    if (file.fd < 0 || close(file.fd) == 0) continue;
    if (report != nullptr && closed) message(*report, "can't close %s: %s\n", file.name, std::strerror(errno));
    closed = false;
  }
  return closed;
}

void cut_back_output(const open_files& files, uint64_t end) {
  // The write failure is the one to report; a failed cut leaves the output
  // as the failed write left it.
  if (files.output_is_regular) [[maybe_unused]] const int cut = ftruncate(files.output_fd, static_cast<off_t>(end));
}

}  // namespace streamio
