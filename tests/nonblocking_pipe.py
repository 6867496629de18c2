#!/usr/bin/env python3
"""Runs a program with its standard input or output on a non-blocking pipe,
and proves that the program met EAGAIN there and waited in poll: the pipe is
held empty (input) or full (output) until the program is seen blocked in
poll, and only then fed or drained. A program that reads or writes such a
pipe as if it blocked gets EAGAIN at once and must wait for it, not fail.

  nonblocking_pipe.py in PROGRAM ARGS...   the program reads this
                                           script's standard input
  nonblocking_pipe.py out PROGRAM ARGS...  the program's standard output
                                           comes out on this script's
  nonblocking_pipe.py check                whether this machine lets it
                                           see a process wait in poll

Exits with the program's status, or with 3 when the program ended, or ran
for WAIT_LIMIT seconds, without being seen in poll (it is fed or drained then
all the same, so that it ends); says why on standard error.
"""
import fcntl
import os
import platform
import subprocess
import sys
import time

# The poll and ppoll system calls of the machine's own processor, as
# /proc/PID/syscall numbers them; under qemu-user the process is the
# emulator, which waits with the host's calls.
POLL_CALLS = {"x86_64": {7, 271}, "aarch64": {73}, "i686": {168, 309}}.get(platform.machine(), set())
WAIT_LIMIT = 30.0


def waiting_in_poll(pid):
    """True when the process is blocked in poll or ppoll."""
    try:
        with open(f"/proc/{pid}/wchan") as f:
            if "poll" in f.read():
                return True
    except OSError:
        pass
    try:
        with open(f"/proc/{pid}/syscall") as f:
            call = f.read().split()[0]
    except (OSError, IndexError):
        return False
    return call.isdigit() and int(call) in POLL_CALLS


def wait_for_poll(process, limit=WAIT_LIMIT):
    """Waits until process is seen in poll, ends, or limit seconds pass."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and process.poll() is None:
        if waiting_in_poll(process.pid):
            return True
        time.sleep(0.005)
    return False


def copy(source, target):
    """Copies source to its end, or until target's reader has left."""
    try:
        while True:
            data = os.read(source, 65536)
            if not data:
                return
            view = memoryview(data)
            while view:
                view = view[os.write(target, view):]
    except BrokenPipeError:
        pass


def run(direction, argv):
    read_end, write_end = os.pipe()
    if direction == "in":
        fcntl.fcntl(read_end, fcntl.F_SETFL, fcntl.fcntl(read_end, fcntl.F_GETFL) | os.O_NONBLOCK)
        process = subprocess.Popen(argv, stdin=read_end)
        os.close(read_end)
        waited = wait_for_poll(process)
        copy(sys.stdin.fileno(), write_end)
        os.close(write_end)
    else:
        # One page: any output larger than that fills it.
        fcntl.fcntl(write_end, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
        fcntl.fcntl(write_end, fcntl.F_SETFL, fcntl.fcntl(write_end, fcntl.F_GETFL) | os.O_NONBLOCK)
        process = subprocess.Popen(argv, stdout=write_end)
        os.close(write_end)
        waited = wait_for_poll(process)
        copy(read_end, sys.stdout.fileno())
        os.close(read_end)
    status = process.wait()
    if not waited:
        print(f"nonblocking_pipe: {argv[0]} never waited in poll for its standard {'input' if direction == 'in' else 'output'}",
              file=sys.stderr)
        return 3
    return status if status >= 0 else 128 - status


def check():
    """Whether a child of ours waiting in poll can be seen to."""
    read_end, write_end = os.pipe()
    child = subprocess.Popen([sys.executable, "-c", "import select; p = select.poll(); p.register(0); p.poll()"],
                             stdin=read_end)
    os.close(read_end)
    seen = wait_for_poll(child, 10)
    os.close(write_end)
    child.wait()
    return 0 if seen else 1


if __name__ == "__main__":
    if sys.argv[1:] == ["check"]:
        sys.exit(check())
    if len(sys.argv) < 3 or sys.argv[1] not in ("in", "out"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(run(sys.argv[1], sys.argv[2:]))
