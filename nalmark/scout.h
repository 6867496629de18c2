// keep frames: and keep time: decide each access unit by its picture's
// display place or pts (display_tracker.h), but keep must know whether an
// access unit is kept when it begins (keep.h), and its place is known only
// once the output process shows its picture, a few pictures later: as many
// as the SPS lets wait, 16 where it gives no bound. So a scout runs ahead:
// a second access-unit reader on a thread of its own, over the same input,
// that reads it first, keeps its bytes for the run's reader and decides
// each access unit as soon as its place is known.
//
//   input --scout's reads--> scout's reader --> tracker --> decisions
//                 |                                            |
//                 +--> bytes ahead --> the run's reader --> keep asks (waits)
//
// The run's reader takes its bytes from the scout (scout_source) and asks
// for each access unit's decision as it begins (scout_keeps), waiting for
// it when the scout has not got that far. An access unit whose picture is
// shown is kept when its display place (frames:) or its pts, to the
// microsecond (time:), is in a range; one whose picture is never shown (a
// RASL picture decoders drop, pic_output_flag 0, an order count not read),
// or that has none, goes with the access unit before it.
//
// Memory: the bytes between the run's reader and the scout (scout_chunk),
// or none where both read a file of their own (scout_read_own).
// The scout reads on while less than SCOUT_AHEAD_BYTES lie decided ahead of
// the run's reader, so that the run's reader seldom waits, and always while
// that reader waits for it (it is then past what was decided); past that
// it waits. What it must read to decide an access unit is bounded by the
// tracker's ring (DISPLAY_RING access units), so memory stays bounded by
// that many access units' bytes and SCOUT_AHEAD_BYTES.
//
// The scout's reads, the input's end and read errors reach the run's
// reader in input order, as its own reads would have met them: the bytes
// first, then the end or the error. When the scout stops before the input
// ends (it failed, or time: found no picture rate), the access units it
// did not decide are not kept, and the run's reader fails with the
// scout's failure where it needs more than the scout gave it. The run's
// thread does no blocking wait that a stopped scout does not end; the
// scout waits in its reads, which scout_stop wakes (stop_input), and on
// the run's reader, which scout_stop ends; it takes no signal (they go to
// the run's thread, whose reads and writes they interrupt: read_stoppable_fd
// wakes the scout's read on them).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "access_units.h"
#include "display_tracker.h"
#include "mark_args.h"

namespace nalmark {

// Bytes decided ahead of the run's reader past which the scout stops
// reading until that reader takes more: 32 input blocks, a few pictures of
// a high rate stream, so that the two threads seldom wait on each other.
constexpr size_t SCOUT_AHEAD_BYTES = 32 * annexb::INPUT_BLOCK_SIZE;

// A scout that reads a file of its own (scout_read_own) keeps no bytes, and
// stops reading this many decisions ahead of the run's reader.
constexpr uint64_t SCOUT_AHEAD_DECISIONS = 512;

// The bytes the scout read, in input order. A read of a quarter block or
// more into a block after the first is handed over where the scout's
// scanner read it, and the scanner takes new memory for its next block
// (scanner_trade_block), so that the scout copies nothing; smaller reads
// (a pipe's) and those of the first block are copied into chunks of their
// own, packed.
struct scout_chunk {
  scout_chunk* next = nullptr;
  uint8_t* memory = nullptr;       // a block's memory (SCOUT_BLOCK_MEMORY bytes)
  const uint8_t* bytes = nullptr;  // in memory
  size_t len = 0;                  // bytes in, read_end counting them
  size_t room = 0;                 // a packed chunk: bytes it may still take after them
  bool in_scanner = false;         // memory is still the scout's scanner's block
};

// What a block's memory is, as scanner_init allocates it.
constexpr size_t SCOUT_BLOCK_MEMORY = annexb::INPUT_BLOCK_SIZE + 4096;

// What the scout found of an access unit, with its decision: where its
// picture is shown (for the run's check of other ranges, range_fix.h), and
// what kind of random access point it is.
enum scout_random : uint8_t { RANDOM_NONE, RANDOM_IDR, RANDOM_CRA, RANDOM_BLA, RANDOM_RECOVERY };
struct scout_place {
  uint64_t at = 0;       // its display place (frames:) or pts in microseconds (time:), when shown
  uint64_t next_at = 0;  // the next picture's: at + 1, or the pts at which its showing ends
  uint64_t display = 0;  // its display place, when shown
  bool shown = false;    // a picture shown; otherwise it goes with the access unit before
  bool kept = false;     // the decision for the ranges
  bool rasl = false;     // an H.265 RASL picture
  scout_random random = RANDOM_NONE;
};

// Set up by scout_init, run between scout_start and scout_stop, released
// by scout_release. The input and the ranges are borrowed. Members under
// `lock` are the ones both threads touch; the rest are the scout's (until
// scout_stop has joined it) or the run's. The scout fails with
// FAIL_REFUSED, the access unit as its unit, where time: meets a picture
// with no duration (no rate in the stream and none given).
struct display_scout {
  // What it reads and decides by.
  annexb::byte_source input;
  void (*stop_input)(void* ctx) = nullptr;  // wakes a read of input that waits, for good; nullptr: reads never wait
  void* stop_ctx = nullptr;
  keep_count counted = KEEP_FRAMES;
  const keep_range* ranges = nullptr;
  size_t range_count = 0;
  // scout_read_own: the run's reader reads the same bytes from a source of
  // its own (run_input), up to read_end; run_read, the run's alone, is
  // what it read.
  bool reads_own = false;
  annexb::byte_source run_input = {};
  uint64_t run_read = 0;

  // The scout's own: its reader, how it ended, and what it has of the
  // access unit being read.
  annexb::access_unit_reader reader;
  annexb::failure_record failure = {annexb::FAIL_NONE, 0};
  display_tracker places;
  uint64_t access_unit = 0;  // being read
  bool tracked = false;      // its picture was given to the tracker
  uint64_t starts[DISPLAY_RING] = {};  // input offset of access unit k at k % DISPLAY_RING, while the tracker holds it
  scout_random randoms[DISPLAY_RING] = {};  // and what kind of random access point it is
  bool rasls[DISPLAY_RING] = {};
  bool last_kept = false;              // the decision for the access unit before
  scout_chunk* tail = nullptr;         // the last chunk of its bytes
  // What the stream showed, for the reports at the end.
  uint64_t pictures_shown = 0;  // display places given out: the last is pictures_shown - 1
  uint64_t last_pts = 0;        // microseconds of the latest picture shown, with pictures_shown and time:

  // Shared, under lock.
  std::mutex lock;
  std::condition_variable changed;  // the scout read, decided or ended; or the run's reader took bytes
  uint64_t read_end = 0;            // input bytes the scout has read
  bool input_ended = false;         // the input's end follows them
  int read_errno = 0;               // a read error follows them
  bool finished = false;            // the scout's reader has returned: all it will decide is decided
  uint64_t decided = 0;             // access units decided
  uint64_t decided_start = 0;       // input offset of the last one decided
  scout_place* decisions = nullptr;  // access unit k's at k % decision_capacity, from taken to decided
  size_t decision_capacity = 0;
  uint8_t* spare = nullptr;         // block memories done with, linked through their first bytes
  size_t spare_count = 0;
  // The run's reader: bytes handed to it, from `head` at head_at; access
  // units it asked for.
  uint64_t given = 0;
  scout_chunk* head = nullptr;
  size_t head_at = 0;
  uint64_t taken = 0;

  std::atomic<bool> stopping = false;  // scout_stop: the scout leaves at its next read or access unit
  std::thread thread;
  bool started = false;
  annexb::failure_record* run_failure = nullptr;  // the run's reader's record, borrowed
};

// Whether value lies in one of the ranges, ordered and merged.
bool in_keep_ranges(const keep_range* ranges, size_t count, uint64_t value);

// Sets up a scout over input for ranges of what `counted` counts,
// reading the stream as the run does (codec, by the reader's
// forced_codec; rate, the user's, for time:). Returns false when there is
// no memory for it. run_failure is the record of the run's reader.
bool scout_init(display_scout* scout, annexb::byte_source input, void (*stop_input)(void* ctx), void* stop_ctx,
                keep_count counted, const keep_range* ranges, size_t range_count, picture_rate rate,
                annexb::failure_record* run_failure);

// Reads the input as `codec`, as the run's reader does: before scout_start.
void scout_force_codec(display_scout* scout, annexb::stream_codec codec);

// A regular file: the scout's input is a second reader of it, and the run's
// reader reads it itself from run_input, at the same offset, so the scout
// hands over no bytes and copies none (each read is the kernel's copy from
// the page cache). Before scout_start.
void scout_read_own(display_scout* scout, annexb::byte_source run_input);

// The source of the run's reader: the scout's bytes, then what the input
// ended with; after scout_read_own, run_input, never past what the scout
// has read (a file that grows meanwhile is cut where the scout's reads
// end), then the same end.
annexb::byte_source scout_source(display_scout* scout);

// Starts the scout's thread. Returns false when it cannot be started.
bool scout_start(display_scout* scout);

// Whether the scout has decided access unit `number`, or will decide no
// more: scout_keeps answers at once.
bool scout_knows(display_scout* scout, uint64_t number);

// Whether access unit `number`, the next one (asked in order, from 0), is
// kept; waits until the scout knows. An access unit the scout will not
// decide is not kept, and the scout's failure becomes the run's. *place,
// where given, gets what the scout found of it (shown false when it
// decided none).
bool scout_keeps(display_scout* scout, uint64_t number, scout_place* place = nullptr);

// Stops the scout wherever it is and joins its thread: after the run's
// reader is done, whatever became of it.
void scout_stop(display_scout* scout);
void scout_release(display_scout* scout);

}  // namespace nalmark
