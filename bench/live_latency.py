#!/usr/bin/env python3
"""The delay of each access unit through each tool, as a live source feeds
it: a real stream's access units are written into a FIFO one every 50 ms,
and each unit's delay is the time from the end of its write until the
tool's output holds what it settles (its bytes up to its last non-zero
byte; tests/live_fifo.py says how that is found). Prints, per tool and
stream, the median and largest delay and how many units were out before
the next was written, beside cat.

  bench/live_latency.py [BUILD_DIR] [ACCESS_UNITS]

Makes a 640x360 x264 stream (zerolatency) and an x265 one with ffmpeg, in a
fresh folder under $TMPDIR.
"""
import os
import select
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from live_fifo import settled_ends  # noqa: E402

SPACING = 0.050  # seconds between two access units


def access_unit_offsets(nalmark, path):
    listing = subprocess.run([nalmark, "--list", path], capture_output=True, text=True, check=True).stdout
    return [int(line.split("\t")[1]) for line in listing.splitlines()[1:]]


def one_run(command, data, offsets, expected):
    """The delay of each access unit in seconds, or None where it never came."""
    ends = settled_ends(data, offsets, expected, 0)
    work = tempfile.mkdtemp(prefix="live-latency.")
    fifo = os.path.join(work, "in")
    os.mkfifo(fifo)
    proc = subprocess.Popen([fifo if a == "FIFO" else a for a in command], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    reached = [None] * len(ends)
    got = 0

    def reader():
        nonlocal got
        fd = proc.stdout.fileno()
        next_end = 0
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return
            got += len(chunk)
            now = time.monotonic()
            while next_end < len(ends) and ends[next_end] <= got:
                reached[next_end] = now
                next_end += 1

    thread = threading.Thread(target=reader)
    thread.start()
    writer = os.open(fifo, os.O_WRONLY)
    written = []
    start = time.monotonic()
    for k, at in enumerate(offsets):
        stop = offsets[k + 1] if k + 1 < len(offsets) else len(data)
        time.sleep(max(0.0, start + k * SPACING - time.monotonic()))
        os.write(writer, data[at:stop])
        written.append(time.monotonic())
    os.close(writer)
    proc.wait()
    thread.join()
    os.unlink(fifo)
    os.rmdir(work)
    # A unit that settles nothing new (none here: every unit is written)
    # counts from its own write all the same.
    return [None if r is None else max(0.0, r - w) for r, w in zip(reached, written)], written


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    naltoggle = os.path.join(build, "naltoggle", "naltoggle")
    nalmark = os.path.join(build, "nalmark", "nalmark")
    work = tempfile.mkdtemp(prefix="live-bench.")
    source = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
              "-frames:v", str(count)]
    streams = {
        "x264": (os.path.join(work, "s.264"), ["-c:v", "libx264", "-tune", "zerolatency", "-g", "50", "-f", "h264"]),
        "x265": (os.path.join(work, "s.265"),
                 ["-c:v", "libx265", "-x265-params", "log-level=error:keyint=50", "-f", "hevc"]),
    }
    tools = [
        ("cat", ["cat", "FIFO"]),
        ("naltoggle - - 0", [naltoggle, "FIFO", "-", "0"]),
        ("nalmark 10:off 20:on", [nalmark, "FIFO", "-", "10:off", "20:on"]),
        ("nalmark keep 0-", [nalmark, "FIFO", "-", "keep", "0-"]),
        ("nalmark strip", [nalmark, "FIFO", "-", "strip"]),
    ]
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    print(f"processor: {cpu}; {count} access units {SPACING * 1000:.0f} ms apart into a FIFO")
    print(f"{'tool':24} {'stream':6} {'median ms':>10} {'max ms':>8}  out before the next")
    for name, (path, codec) in streams.items():
        subprocess.run(source + codec + [path], check=True)
        with open(path, "rb") as f:
            data = f.read()
        offsets = access_unit_offsets(nalmark, path)
        for label, command in tools:
            expected = subprocess.run([path if a == "FIFO" else a for a in command], capture_output=True,
                                      check=True).stdout
            delays, written = one_run(command, data, offsets, expected)
            known = [d for d in delays if d is not None]
            # Out before the next unit was written: all but the last.
            before = sum(1 for k, d in enumerate(delays[:-1])
                         if d is not None and written[k] + d <= written[k + 1])
            print(f"{label:24} {name:6} {statistics.median(known) * 1000:10.2f} {max(known) * 1000:8.2f}  "
                  f"{before} of {len(delays) - 1}")
    for path, _ in streams.values():
        os.unlink(path)
    os.rmdir(work)


if __name__ == "__main__":
    main()
