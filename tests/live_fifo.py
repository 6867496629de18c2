#!/usr/bin/env python3
"""Feeds a program's input FIFO one piece at a time, as a live source would,
and proves that the program passes each piece on before the next is
written: after each piece it waits (up to WAIT_LIMIT seconds) until the
program's standard output holds what that piece settles, and only then
writes the next. No clock decides anything but the limit.

  live_fifo.py INPUT PIECES EXPECTED [--repeat N] -- PROGRAM ARGS...

INPUT is cut at the offsets listed in the file PIECES (one a line, the first
0): access units, or frames. EXPECTED is the program's output for the same
input read as a file. The word FIFO among ARGS stands for the FIFO's path.

What a piece settles: the output up to where the piece's last bytes (its
tail up to its last non-zero byte, which a stream tool can write before the
next start code) lie in EXPECTED, searched from the end of what the piece
before settled; a piece whose tail is not there (an access unit that keep
drops) settles nothing more. With --repeat N (picrepeat), each piece is a
frame and settles N copies of itself.

At the end the whole output must be EXPECTED and the status 0. Exits 0, or 1
and says why on standard error.
"""
import errno
import os
import select
import subprocess
import sys
import tempfile
import time

WAIT_LIMIT = 10.0
# Bytes of a piece's end looked for in EXPECTED: enough to be found in one
# place only.
TAIL = 48


def fail(message, proc=None, log=None):
    sys.stderr.write(f"live_fifo: {message}\n")
    if proc is not None:
        proc.kill()
        proc.wait()
    if log is not None:
        log.seek(0)
        sys.stderr.write("program's standard error: " + log.read().decode(errors="replace")[:2000] + "\n")
    sys.exit(1)


def settled_ends(data, offsets, expected, repeat):
    """The output length each piece settles, in turn."""
    ends = []
    at = 0
    for k, start in enumerate(offsets):
        stop = offsets[k + 1] if k + 1 < len(offsets) else len(data)
        if repeat:
            at += repeat * (stop - start)
        else:
            piece = data[start:stop].rstrip(b"\0")
            found = expected.find(piece[-TAIL:], at) if piece else -1
            if found >= 0:
                at = found + min(TAIL, len(piece))
        ends.append(at)
    return ends


def open_writer(path, proc):
    """Opens the FIFO for writing once the program has opened it to read."""
    deadline = time.monotonic() + WAIT_LIMIT
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            os.set_blocking(fd, True)
            return fd
        except OSError as e:
            if e.errno != errno.ENXIO or proc.poll() is not None or time.monotonic() > deadline:
                return -1
            time.sleep(0.01)


def main():
    args = sys.argv[1:]
    if "--" not in args:
        sys.exit(__doc__)
    split = args.index("--")
    opts, command = args[:split], args[split + 1:]
    repeat = 0
    if "--repeat" in opts:
        i = opts.index("--repeat")
        repeat = int(opts[i + 1])
        del opts[i:i + 2]
    input_path, pieces_path, expected_path = opts
    with open(input_path, "rb") as f:
        data = f.read()
    with open(expected_path, "rb") as f:
        expected = f.read()
    with open(pieces_path) as f:
        offsets = [int(line) for line in f if line.strip()]
    ends = settled_ends(data, offsets, expected, repeat)

    work = tempfile.mkdtemp(prefix="live-fifo.")
    fifo = os.path.join(work, "in")
    os.mkfifo(fifo)
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen([fifo if a == "FIFO" else a for a in command], stdout=subprocess.PIPE, stderr=log)
    out_fd = proc.stdout.fileno()
    writer = open_writer(fifo, proc)
    if writer < 0:
        fail("the program did not open its input", proc, log)
    got = bytearray()

    def read_until(length, k):
        deadline = time.monotonic() + WAIT_LIMIT
        while len(got) < length:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([out_fd], [], [], max(left, 0))
            if not ready:
                fail(f"piece {k} of {len(offsets)} written; the output holds {len(got)} bytes "
                     f"after {WAIT_LIMIT} s, not the {length} it settles", proc, log)
            chunk = os.read(out_fd, 1 << 16)
            if not chunk:
                fail(f"the output ended at {len(got)} bytes, piece {k} settles {length}", proc, log)
            got.extend(chunk)
        if got[:len(got)] != expected[:len(got)]:
            fail(f"after piece {k} the output differs from the file's", proc, log)

    for k, start in enumerate(offsets):
        stop = offsets[k + 1] if k + 1 < len(offsets) else len(data)
        os.write(writer, data[start:stop])
        read_until(ends[k], k)
    os.close(writer)
    while True:
        chunk = os.read(out_fd, 1 << 16)
        if not chunk:
            break
        got.extend(chunk)
    status = proc.wait()
    os.unlink(fifo)
    os.rmdir(work)
    if bytes(got) != expected:
        fail(f"the output ({len(got)} bytes) is not the file's ({len(expected)} bytes)", None, log)
    if status != 0:
        fail(f"exit status {status}", None, log)


if __name__ == "__main__":
    main()
