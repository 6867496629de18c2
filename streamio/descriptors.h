// Descriptor I/O of the stream tools: reads and writes that are retried,
// continued and waited for as a pipe needs, and the stand-ins that keep a
// closed standard output or standard error taken.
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

// A byte_source read function over the descriptor *ctx; retries EINTR, and
// waits for data when the descriptor was left non-blocking by whoever handed
// it over (an empty pipe then answers EAGAIN).
long long read_fd(void* ctx, uint8_t* buf, size_t cap);

// A byte_sink write function over the descriptor *ctx: writes every byte,
// continuing short writes, retrying on EINTR, and waiting for the
// descriptor when it was left non-blocking by whoever handed it over (a
// full pipe then answers EAGAIN). Returns 0 or -errno.
int write_fd(void* ctx, const iovec* iov, int count);

// A byte_sink write function for lines of text on the descriptor *ctx
// (the listing, messages): as write_fd, and when the descriptor is a
// regular file that a write fills part-way (a full disk, a size limit), the
// file is cut back to the end of its last whole line, so that no line is
// left cut.
int write_lines_fd(void* ctx, const iovec* iov, int count);

}  // namespace streamio
