#!/usr/bin/env python3
"""Writes fuzz/corpus/: short real encoder output for every fuzz target.

    fuzz/make_corpus.py NALMARK

NALMARK is a built nalmark (build/nalmark/nalmark): its listing tells where
each stream's recovery points, leading pictures, field pairs and end of
sequence are, and so where the nalmark cases cut. ffmpeg with libx264 and
libx265 encodes the streams. The files written are committed, and the fuzz
runs and the corpus test read those (encoders of other versions write other
bytes): run this again only to change the corpus, and commit what it writes.

Each stream is a test pattern (testsrc2) of a few tiny pictures at QP 51, so
that a case stays within the 4,096 bytes scripts/fuzz.sh gives an input.
x264's user data SEI (its version and options, 600 bytes) is taken out of
the H.264 streams; x265 writes none with info=0.

What each target takes, in fuzz/corpus/TARGET/:
- nalmark_fuzz: the 18-byte case header of test_support/mark_invariants.h,
  then a stream: SHAPE-CUT.case, cut where the shape is tender (inside a
  recovery, among leading pictures, through a field pair, across an end of
  sequence);
- naltoggle_fuzz: the mode and three read sizes, then a stream with
  switch markers that nalmark put in: SHAPE.case;
- h264_syntax_fuzz, h265_syntax_fuzz: the stream's units as the targets'
  chunks (kind, length, unescaped payload): SHAPE.chunks;
- container_video_fuzz: the first 4,096 bytes of the stream muxed into
  MP4 (moov first), Matroska and MPEG-TS by ffmpeg: SHAPE.mp4, .mkv, .ts.
"""

import os
import shutil
import subprocess
import sys
import tempfile

MAX_LEN = 4096  # scripts/fuzz.sh's -max_len
CASE_HEADER = 18  # MARK_CASE_HEADER
PADDED = 0x1C  # MARK_CASE_PADDED

# The shapes: name, codec, frames, picture size, pixel format, encoder
# parameters (scenecut off throughout, so that the GOPs fall where asked).
SHAPES = [
    # Intra refresh without B-frames: recovery points (recovery_frame_cnt 6)
    # at access units 10 and 20, a column of intra blocks sweeping across.
    ("x264-refresh", "h264", 30, "128x16", "yuv420p", "keyint=10:intra-refresh=1:bframes=0"),
    # The same with B-frames: the recovery frame's frame_num is first a
    # non-reference B picture's, then the P picture's after it.
    ("x264-refresh-b", "h264", 30, "128x16", "yuv420p", "keyint=10:intra-refresh=1:bframes=2"),
    # Open GOP, three B-frames, strict pyramid: I pictures with recovery
    # count 0, B pictures after them shown before them.
    ("x264-open", "h264", 30, "32x32", "yuv420p", "keyint=10:open-gop=1:bframes=3:b-pyramid=strict"),
    # MBAFF, top field first: field and frame macroblock pairs.
    ("x264-mbaff", "h264", 24, "32x64", "yuv420p", "keyint=8:bframes=2:interlaced=1:tff=1"),
    # Picture timing SEI in every access unit, pic_struct in it.
    ("x264-pic-struct", "h264", 24, "32x32", "yuv420p", "keyint=12:bframes=2:pic-struct=1"),
    # High 10 (profile 110), IDR pictures every 6.
    ("x264-10bit", "h264", 18, "32x32", "yuv420p10le", "keyint=6:bframes=2"),
    # Fields (field_seq_flag), top field first: a pair is two access units
    # of POC 2k and 2k + 1, not always next to each other.
    ("x265-fields", "h265", 24, "64x64", "yuv420p", "keyint=8:bframes=2:interlace=tff"),
    # Open GOP: CRA pictures with RASL pictures after them.
    ("x265-open", "h265", 24, "64x64", "yuv420p", "keyint=8:min-keyint=8:open-gop=1:bframes=3"),
    # Closed GOP with IDR_W_RADL pictures and two RADL pictures each.
    ("x265-radl", "h265", 24, "64x64", "yuv420p", "keyint=8:min-keyint=8:open-gop=0:bframes=3:radl=2"),
    # Temporal layers: the non-reference pictures at TemporalId 1.
    ("x265-layers", "h265", 24, "64x64", "yuv420p", "keyint=8:open-gop=0:bframes=3:temporal-layers=1"),
    # Main 10.
    ("x265-10bit", "h265", 16, "64x64", "yuv420p10le", "keyint=8:bframes=2"),
]
# Made from the shapes above (see make_streams): x265-open with an end of
# sequence in front of its second CRA picture (x265-eos), and x265-open's
# first GOPs, an end of sequence, then another x265 open-GOP stream from
# its first CRA picture on (x265-join).


def run(args, **kw):
    return subprocess.run(args, check=True, **kw)


def encode(path, codec, frames, size, pix_fmt, params, container=None):
    lib = "libx264" if codec == "h264" else "libx265"
    opts = ["-x264-params", "scenecut=0:" + params] if codec == "h264" else \
        ["-x265-params", "log-level=error:info=0:scenecut=0:" + params]
    fmt = container or ("h264" if codec == "h264" else "hevc")
    # bitexact: no time of writing, no random Matroska UIDs.
    extra = ["-fflags", "+bitexact"] + (["-movflags", "faststart"] if fmt == "mp4" else [])
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=%s:rate=25" % size,
         "-frames:v", str(frames), "-pix_fmt", pix_fmt, "-c:v", lib, "-qp", "51"] + opts + extra +
        ["-f", fmt, path])


# ---- Annex B units ------------------------------------------------------

def unit_spans(s):
    """(start, payload start, end) of each unit: start at its 00 00 01 (or
    the zero before it), end at the next unit's start."""
    starts = []
    i = s.find(b"\x00\x00\x01")
    while i >= 0:
        starts.append((i - 1 if i > 0 and s[i - 1] == 0 else i, i + 3))
        i = s.find(b"\x00\x00\x01", i + 3)
    return [(a, p, starts[k + 1][0] if k + 1 < len(starts) else len(s)) for k, (a, p) in enumerate(starts)]


def payloads(s):
    return [s[p:e].rstrip(b"\x00") for _, p, e in unit_spans(s)]


def without_user_data_sei(s):
    """The H.264 stream less each SEI unit that begins with a user data
    unregistered message (x264's version string)."""
    out = bytearray(s[:unit_spans(s)[0][0]])
    for a, p, e in unit_spans(s):
        if not (s[p] & 0x1F == 6 and s[p + 1] == 5):
            out += s[a:e]
    return bytes(out)


def unescape(payload):
    out = bytearray()
    zeros = 0
    for b in payload:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


# ---- the streams ----------------------------------------------------------

def au_offset(listing, au):
    return int(listing[au][1])


def make_streams(work, nalmark):
    streams = {}
    for name, codec, frames, size, pix_fmt, params in SHAPES:
        path = os.path.join(work, name + ".bin")
        encode(path, codec, frames, size, pix_fmt, params)
        with open(path, "rb") as f:
            s = f.read()
        streams[name] = (codec, without_user_data_sei(s) if codec == "h264" else s)
    eos = b"\x00\x00\x01\x48\x01"
    _, open_stream = streams["x265-open"]
    listing = list_stream(nalmark, open_stream, work)
    cras = [k for k, line in enumerate(listing) if line[5] == "CRA"]
    # An end of sequence in front of the second CRA picture: the CRA picture
    # starts afresh, and its RASL pictures go.
    at = au_offset(listing, cras[1])
    streams["x265-eos"] = ("h265", open_stream[:at] + eos + open_stream[at:])
    # A join: the first two GOPs of x265-open, an end of sequence, then a
    # second stream (another pattern's size, 48x48's own parameter sets)
    # from its first CRA picture on, its RASL pictures with it.
    other = os.path.join(work, "other.bin")
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "mandelbrot=size=48x48:rate=25",
         "-frames:v", "20", "-c:v", "libx265", "-qp", "51", "-x265-params",
         "log-level=error:info=0:scenecut=0:keyint=8:min-keyint=8:open-gop=1:bframes=3", "-f", "hevc", other])
    with open(other, "rb") as f:
        second = f.read()
    second_listing = list_stream(nalmark, second, work)
    second_cra = [k for k, line in enumerate(second_listing) if line[5] == "CRA"][-1]
    streams["x265-join"] = ("h265", open_stream[:at] + eos + second[au_offset(second_listing, second_cra):])
    return streams


def list_stream(nalmark, stream, work):
    path = os.path.join(work, "listed.bin")
    with open(path, "wb") as f:
        f.write(stream)
    out = run([nalmark, "--list", path], capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines()[1:]]


# ---- nalmark_fuzz ---------------------------------------------------------

def case_header(a, b, reads=(0, 0, 0), flags=0, n=0x8000, requests=()):
    """The case header: read sizes, output fault, N, the cut a-b (access
    units, fewer than 256 here, so the bytes are a and b - a), and up to
    three requests (kind, access unit, argument)."""
    assert 0 <= a <= b < 256 and len(requests) <= 3
    h = bytearray([reads[0], reads[1], reads[2], flags, n & 0xFF, n >> 8, a, b - a, len(requests)])
    for kind, au, arg in requests:
        h += bytes([kind, au, arg])
    h += bytes(CASE_HEADER - len(h))
    return bytes(h)


OFF, HOLE = 1, 4  # request kinds: au:off, and au-(au + arg % 4):off

# Cases that break an invariant of nalmark as it is, left out so that the
# fuzz runs and the corpus test start from inputs that hold; each goes in
# once nalmark is mended, and the corpus test then guards it.
# Seeds left out of the corpus, by name: none now. (A seed that breaks an
# invariant at once stops every fuzz run there; such a one goes here until
# the fault is mended.)
HELD_BACK: set = set()


def nalmark_cases(codec, stream, listing):
    """Cuts where the shape is tender, found in the listing: (label, header)."""
    n = len(listing)
    last = n - 1
    cases = [("whole", case_header(0, last, reads=(7, 3, 120), flags=1, n=0x6000))]
    recoveries = [k for k, line in enumerate(listing) if line[5].startswith("recovery:")]
    counts = {k: int(listing[k][5].split(":")[1]) for k in recoveries}
    for r in recoveries[:1]:
        c = counts[r]
        # Kept from the recovery point to before its recovery frame, a
        # picture dropped inside.
        cases.append(("inside-recovery", case_header(r, min(r + max(c - 2, 1), last), reads=(3, 1, 40),
                                                     requests=[(HOLE, r + 2, 0)])))
        # Kept from after the recovery point on: no start the decoder takes.
        cases.append(("after-recovery-point", case_header(r + 1, last, reads=(63, 6, 255), flags=2, n=0x9000)))
        # From the recovery point to the end, a picture of its recovery
        # dropped and one of the next: the loss cancels the recovery.
        cases.append(("recovery-loss", case_header(r, last, requests=[(HOLE, r + 1, 1), (HOLE, r + c + 3, 0)])))
    if len(recoveries) > 1:
        cases.append(("two-recoveries", case_header(recoveries[0] - 1, last, flags=PADDED | 0x20,
                                                    requests=[(OFF, recoveries[1], 0)])))
    # H.265: leading pictures after a CRA picture, or RADL after an IDR.
    if codec == "h265":
        types = [line[10] for line in listing]
        leading = [k for k, t in enumerate(types) if t.startswith(("RASL", "RADL"))]
        if leading:
            k = leading[0]
            irap = max(j for j in range(k) if listing[j][5] in ("IDR", "CRA", "BLA"))
            # Kept from the IRAP picture, one of its leading pictures dropped.
            cases.append(("leading-dropped", case_header(irap, min(k + 4, last), reads=(5, 2, 77),
                                                         requests=[(HOLE, k, 0)])))
            # Kept from the first leading picture, without its IRAP picture.
            cases.append(("leading-first", case_header(k, min(k + 6, last), flags=1, n=0x4000)))
    # Fields: a cut that begins at the second field of a pair, and one that
    # drops one field of a pair inside.
    structure = [line[9] for line in listing]
    if "top" in structure:
        second = next(k for k in range(1, n) if structure[k] != structure[0])
        cases.append(("field-pair-split", case_header(second - 1 if second > 1 else 2, min(second + 5, last),
                                                      reads=(2, 4, 11))))
        cases.append(("field-dropped", case_header(0, last, requests=[(HOLE, 3, 0), (OFF, 9, 0)], flags=2)))
    # An end of sequence: a cut across it, and one that begins after it.
    eos = [k for k, line in enumerate(listing) if "36" in line[3].split(",")]
    for e in eos:
        cases.append(("across-eos", case_header(max(e - 2, 0), min(e + 4, last), reads=(9, 5, 33),
                                                requests=[(HOLE, e + 2, 0)])))
        cases.append(("after-eos", case_header(e + 1, last, flags=PADDED | 0x40 | 1)))
    return [(label, header + stream) for label, header in cases]


# ---- the header readers ---------------------------------------------------

def h264_chunks(stream):
    """h264_syntax_fuzz's chunks: kind, length (up to 255), payload."""
    out = bytearray()
    for unit in payloads(stream):
        kind = {7: 0, 8: 1, 1: 2, 5: 2, 6: 3 + 6 * 21}.get(unit[0] & 0x1F)
        if kind is None:
            continue
        rbsp = unescape(unit[1:])
        if kind == 2:
            body = bytes([unit[0] & 0x60 | (1 if unit[0] & 0x1F == 5 else 0)]) + rbsp
        elif kind == 3 + 6 * 21:
            body = rbsp[:-1] if rbsp.endswith(b"\x80") else rbsp  # the target puts the stop bit back
        else:
            body = rbsp
        body = body[:255]
        if len(out) + 2 + len(body) > MAX_LEN:
            break
        out += bytes([kind, len(body)]) + body
    return bytes(out)


def h265_chunks(stream):
    """h265_syntax_fuzz's chunks: kind, length (two bytes), payload. Slice
    segments are cut to their first 200 bytes, which hold the header."""
    out = bytearray()
    for unit in payloads(stream):
        t = unit[0] >> 1 & 63
        tid = (unit[1] & 7) - 1
        rbsp = unescape(unit[2:])
        if t in (32, 33, 34):
            kind, body = t - 32, rbsp
        elif t < 32:
            kind, body = 3, bytes([t | tid << 5]) + rbsp[:200]
        elif t == 39:
            kind, body = 4 + 6 * 21, rbsp[:-1] if rbsp.endswith(b"\x80") else rbsp
        elif t == 36:
            kind, body = 5, b""
        else:
            continue
        if len(out) + 3 + len(body) > MAX_LEN:
            break
        out += bytes([kind, len(body) & 0xFF, len(body) >> 8]) + body
    return bytes(out)


# ---- naltoggle_fuzz -------------------------------------------------------

def naltoggle_case(nalmark, stream, listing, work, mode, reads):
    """The stream with markers off and on again, and one latch, through
    nalmark: the mode and read sizes first."""
    n = len(listing)
    src = os.path.join(work, "in.bin")
    marked = os.path.join(work, "marked.bin")
    with open(src, "wb") as f:
        f.write(stream)
    run([nalmark, src, marked, "%d-%d:off" % (n // 4, n // 2), "%d:latch" % (3 * n // 4)], capture_output=True)
    with open(marked, "rb") as f:
        return bytes([mode] + list(reads)) + f.read()


def write(path, data):
    assert len(data) <= MAX_LEN, "%s: %d bytes" % (path, len(data))
    with open(path, "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: fuzz/make_corpus.py NALMARK")
    nalmark = os.path.abspath(sys.argv[1])
    corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    targets = ["nalmark_fuzz", "naltoggle_fuzz", "h264_syntax_fuzz", "h265_syntax_fuzz", "container_video_fuzz"]
    for t in targets:
        shutil.rmtree(os.path.join(corpus, t), ignore_errors=True)
        os.makedirs(os.path.join(corpus, t))
    with tempfile.TemporaryDirectory() as work:
        streams = make_streams(work, nalmark)
        for i, (name, (codec, stream)) in enumerate(streams.items()):
            listing = list_stream(nalmark, stream, work)
            for label, case in nalmark_cases(codec, stream, listing):
                if "%s-%s" % (name, label) in HELD_BACK:
                    continue
                write(os.path.join(corpus, "nalmark_fuzz", "%s-%s.case" % (name, label)), case)
            write(os.path.join(corpus, "naltoggle_fuzz", name + ".case"),
                  naltoggle_case(nalmark, stream, listing, work, i % 3, (i * 7 % 64, i % 7, 40 + i * 13)))
            reader = "h264_syntax_fuzz" if codec == "h264" else "h265_syntax_fuzz"
            write(os.path.join(corpus, reader, name + ".chunks"),
                  h264_chunks(stream) if codec == "h264" else h265_chunks(stream))
        # The containers: one H.264 and one H.265 shape in each.
        for name, codec, frames, size, pix_fmt, params in SHAPES:
            if name not in ("x264-open", "x264-mbaff", "x265-open", "x265-fields"):
                continue
            for container, ext in (("mp4", "mp4"), ("matroska", "mkv"), ("mpegts", "ts")):
                path = os.path.join(work, "muxed." + ext)
                encode(path, codec, frames, size, pix_fmt, params, container)
                with open(path, "rb") as f:
                    write(os.path.join(corpus, "container_video_fuzz", "%s.%s" % (name, ext)), f.read(MAX_LEN))


if __name__ == "__main__":
    main()
