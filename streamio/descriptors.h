// Descriptor I/O of the stream tools: reads and writes that are retried,
// continued and waited for as a pipe needs, and the stand-ins that keep a
// closed standard output or standard error taken. picrepeat, which shares
// no code with the stream tools, has its own copies of these in
// picrepeat/repeat_cli.cc, each marked as a twin: mend both.
#pragma once

#include <sys/stat.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace streamio {

// Gives a closed standard output or standard error a stand-in descriptor
// that cannot be written, so that no file opened later takes descriptor 1
// or 2 and receives the listing or a message. A path that reopens a
// stand-in (/dev/stdout, /dev/fd/1) is recognised by is_stand_in.
void reserve_standard_streams();

// True when st is the stand-in that reserve_standard_streams put in place.
bool is_stand_in(const struct stat* st);

// SIGINT, SIGTERM and SIGHUP (those not ignored when the run began) end a
// run at the next block: their handler
// only notes the signal, and read_fd then reads no more (nor does a read or
// write that waits go on waiting), answering -EINTR, so that the run stops
// with its output cut back to whole units and says so.
void catch_interrupts();

// The signal that interrupted the run, or 0.
int interrupting_signal();

// A byte_source read function over the descriptor *ctx; retries EINTR, and
// waits for data when the descriptor was left non-blocking by whoever handed
// it over (an empty pipe then answers EAGAIN). Once the run is interrupted
// (catch_interrupts) it reads nothing more and returns -EINTR.
long long read_fd(void* ctx, uint8_t* buf, size_t cap);

// A descriptor read on a thread that another may have to stop while the
// read waits (nalmark's scout reads the input ahead of the run on one):
// stop_fd is an event that stop_stoppable_read sets, and that an interrupt
// (catch_interrupts) sets too, whichever thread takes the signal, so that
// the read waits on after neither.
struct stoppable_input {
  int fd = -1;
  int stop_fd = -1;  // -1 when no event could be made: the read then waits as read_fd does
};

// Makes the event for reading fd; one stoppable_input at a time. Without
// one (no descriptor left), the reads still work, unstoppable.
void open_stoppable_input(stoppable_input* input, int fd);
void close_stoppable_input(stoppable_input* input);

// A byte_source read function over the stoppable_input *ctx: as read_fd,
// waiting for the descriptor and the event at once. Returns -ECANCELED once
// stopped, and -EINTR once the run is interrupted.
long long read_stoppable_fd(void* ctx, uint8_t* buf, size_t cap);

// Stops the reads of the stoppable_input *ctx, the one waiting and those to
// come. Safe from any thread.
void stop_stoppable_read(void* ctx);

// A regular file read at an offset of its own (pread), which the
// descriptor's own offset does not move: a second reader of the same
// input, beside the one that reads the descriptor.
struct positioned_input {
  int fd = -1;
  uint64_t offset = 0;  // of the next read
};

// Sets up a positioned_input at fd's offset when fd is a regular file;
// returns false otherwise (a pipe, a terminal, a device).
bool open_positioned_input(positioned_input* input, int fd);

// A byte_source read function over the positioned_input *ctx: as read_fd,
// from its offset on, which it advances.
long long read_positioned(void* ctx, uint8_t* buf, size_t cap);

// A byte_sink write function over the descriptor *ctx: writes every byte,
// continuing short writes, retrying on EINTR, and waiting for the
// descriptor when it was left non-blocking by whoever handed it over (a
// full pipe then answers EAGAIN). A write that waits when the run is
// interrupted returns -EINTR. Returns 0 or -errno.
int write_fd(void* ctx, const iovec* iov, int count);

// A byte_sink write function for lines of text on the descriptor *ctx
// (the listing, messages): as write_fd, and when the descriptor is a
// regular file that a write fills part-way (a full disk, a size limit), the
// file is cut back to the end of its last whole line, so that no line is
// left cut.
int write_lines_fd(void* ctx, const iovec* iov, int count);

}  // namespace streamio
