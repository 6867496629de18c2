#include "scout.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace nalmark {

using namespace annexb;

namespace {

// Spare block memories kept for the scout's next bytes; the run's reader
// frees the rest it is done with.
constexpr size_t SPARE_MEMORIES_MAX = SCOUT_AHEAD_BYTES / annexb::INPUT_BLOCK_SIZE + 4;

// A block's memory, spare or new, or nullptr when there is none.
uint8_t* take_memory(display_scout* s) {
  {
    const std::lock_guard<std::mutex> hold(s->lock);
    if (s->spare != nullptr) {
      uint8_t* memory = s->spare;
      std::memcpy(&s->spare, memory, sizeof s->spare);
      s->spare_count--;
      return memory;
    }
  }
  return static_cast<uint8_t*>(std::aligned_alloc(INPUT_BLOCK_ALIGNMENT, SCOUT_BLOCK_MEMORY));
}

// A chunk the run's reader is done with: its memory kept spare, or freed.
// Under lock.
void give_back_chunk(display_scout* s, scout_chunk* chunk) {
  if (!chunk->in_scanner) {
    if (s->spare_count < SPARE_MEMORIES_MAX) {
      std::memcpy(chunk->memory, &s->spare, sizeof s->spare);
      s->spare = chunk->memory;
      s->spare_count++;
    } else {
      std::free(chunk->memory);
    }
  }
  delete chunk;
}

// Puts a chunk behind the others. Under lock.
void link_chunk(display_scout* s, scout_chunk* chunk) {
  if (s->tail != nullptr) s->tail->next = chunk;
  if (s->head == nullptr) s->head = chunk;
  s->tail = chunk;
}

// Keeps the bytes of a read for the run's reader, behind those kept
// before: where they are, or copied. They are the run's once read_end
// takes them in. The chunks' links and lengths change under lock; the
// bytes past a chunk's length are the scout's alone, so the copies need no
// lock. Returns false when there is no memory.
bool keep_bytes(display_scout* s, const uint8_t* data, size_t size) {
  const annexb_scanner& scan = s->reader.scan;
  if (scan.block.offset > 0 && size >= INPUT_BLOCK_SIZE / 4) {
    auto* chunk = new (std::nothrow) scout_chunk{nullptr, scan.block.memory, data, size, 0, true};
    if (chunk == nullptr) return false;
    const std::lock_guard<std::mutex> hold(s->lock);
    link_chunk(s, chunk);
    return true;
  }
  while (size > 0) {
    if (s->tail == nullptr || s->tail->room == 0) {
      uint8_t* memory = take_memory(s);
      auto* chunk = memory != nullptr ? new (std::nothrow) scout_chunk{nullptr, memory, memory, 0, INPUT_BLOCK_SIZE, false}
                                      : nullptr;
      if (chunk == nullptr) {
        std::free(memory);
        return false;
      }
      const std::lock_guard<std::mutex> hold(s->lock);
      link_chunk(s, chunk);
    }
    // Past len, the tail's memory is the scout's alone.
    scout_chunk* tail = s->tail;
    const size_t n = std::min(size, tail->room);
    std::memcpy(tail->memory + tail->len, data, n);
    {
      const std::lock_guard<std::mutex> hold(s->lock);
      tail->len += n;
      tail->room -= n;
    }
    data += n;
    size -= n;
  }
  return true;
}

// Far enough ahead of the run's reader that the scout waits for it. The
// run's reader never waits then: it has decided access units to read
// (what it waits for, a decision or bytes, lies past what it was given).
bool far_ahead(const display_scout* s) {
  if (s->reads_own) return s->decided >= s->taken + SCOUT_AHEAD_DECISIONS;
  return s->decided_start > s->given && s->decided_start - s->given >= SCOUT_AHEAD_BYTES;
}

// The scout's byte_source: the input, each read kept for the run's reader
// and then told, with the input's end or a read error.
long long read_input(void* ctx, uint8_t* buf, size_t cap) {
  auto* s = static_cast<display_scout*>(ctx);
  {
    std::unique_lock<std::mutex> hold(s->lock);
    s->changed.wait(hold, [s] { return s->stopping || !far_ahead(s); });
  }
  if (s->stopping) return -ECANCELED;
  const long long n = s->input.read(s->input.ctx, buf, cap);
  if (n > 0 && !s->reads_own && !keep_bytes(s, buf, static_cast<size_t>(n))) {
    // The record is set first, so the scanner keeps it over a failed read.
    s->failure = {FAIL_NO_MEMORY, 0};
    return -ENOMEM;
  }
  {
    const std::lock_guard<std::mutex> hold(s->lock);
    if (n > 0) {
      s->read_end += static_cast<uint64_t>(n);
    } else if (n == 0) {
      s->input_ended = true;
    } else if (!s->stopping) {
      s->read_errno = static_cast<int>(-n);
    }
  }
  s->changed.notify_all();
  return n;
}

// ---- the decisions ---------------------------------------------------------

// Room for one more decision. Under lock. Returns false when there is no
// memory.
bool room_for_decision(display_scout* s) {
  if (s->decided - s->taken < s->decision_capacity) return true;
  const size_t capacity = s->decision_capacity == 0 ? 256 : 2 * s->decision_capacity;
  auto* grown = static_cast<scout_place*>(std::malloc(capacity * sizeof(scout_place)));
  if (grown == nullptr) return false;
  for (uint64_t k = s->taken; k < s->decided; k++) grown[k % capacity] = s->decisions[k % s->decision_capacity];
  std::free(s->decisions);
  s->decisions = grown;
  s->decision_capacity = capacity;
  return true;
}

// When a picture shown stops being shown: its pts and its duration, in
// the duration's scale when the two differ.
media_time shown_until(const display_place& place) {
  media_time end = place.pts;
  if (end.scale == 0 || place.duration.scale == 0) {
    end.units += place.duration.units;
    return end;
  }
  // Past 64 bits, as late as can be.
  if (!add_media_time(&end, place.duration)) end = {UINT64_MAX, place.duration.scale};
  return end;
}

// Decides each access unit whose place the tracker knows (all of them at
// the stream's end), and tells the run's reader.
void decide_settled(display_scout* s, bool all) {
  bool told = false;
  for (const display_place* place; (place = settle_next_place(&s->places, all)) != nullptr;) {
    scout_place found;
    found.kept = s->last_kept;
    found.random = s->randoms[place->number % DISPLAY_RING];
    found.rasl = s->rasls[place->number % DISPLAY_RING];
    if (place->state == DISPLAY_SHOWN) {
      const bool by_time = s->counted == KEEP_TIME;
      found.shown = true;
      found.at = by_time ? rounded_microseconds(place->pts) : place->display;
      found.next_at = found.at + 1;
      found.display = place->display;
      if (by_time) found.next_at = std::max(found.next_at, rounded_microseconds(shown_until(*place)));
      found.kept = in_keep_ranges(s->ranges, s->range_count, found.at);
      s->pictures_shown = std::max(s->pictures_shown, place->display + 1);
      if (by_time) s->last_pts = std::max(s->last_pts, found.at);
    }
    s->last_kept = found.kept;
    const std::lock_guard<std::mutex> hold(s->lock);
    if (!room_for_decision(s)) {
      s->failure = {FAIL_NO_MEMORY, 0};
      break;
    }
    s->decisions[s->decided % s->decision_capacity] = found;
    s->decided++;
    s->decided_start = s->starts[place->number % DISPLAY_RING];
    told = true;
  }
  if (told) s->changed.notify_all();
}

// The picture of the access unit being read, or nullptr for one without.
// time: needs each picture's duration, and fails at the first that has
// none.
void track(display_scout* s, const picture_info* picture) {
  s->tracked = true;
  scout_random random = RANDOM_NONE;
  if (picture != nullptr) {
    const int type = picture->h265_type;
    random = picture->idr                                ? RANDOM_IDR
             : type >= 0 && h265_is_cra(type)            ? RANDOM_CRA
             : type >= 0 && h265_is_bla(type)            ? RANDOM_BLA
             : picture->recovery_point                   ? RANDOM_RECOVERY
                                                         : RANDOM_NONE;
    s->rasls[s->access_unit % DISPLAY_RING] = type >= 0 && h265_is_rasl(type);
  } else {
    s->rasls[s->access_unit % DISPLAY_RING] = false;
  }
  s->randoms[s->access_unit % DISPLAY_RING] = random;
  if (s->counted == KEEP_TIME && picture != nullptr && picture->poc_known &&
      picture_duration(s->places.codec, *picture, s->places.rate).scale == 0) {
    s->failure = {FAIL_REFUSED, 0, s->access_unit};
    return;
  }
  track_access_unit(&s->places, picture);
  decide_settled(s, false);
}

// ---- the scout's reader ----------------------------------------------------

void on_begin_access_unit(void* ctx, uint64_t number, uint64_t, uint64_t offset, const picture_info*) {
  auto* s = static_cast<display_scout*>(ctx);
  if (number == 0) s->places.codec = s->reader.codec;
  s->access_unit = number;
  s->tracked = false;
  s->starts[number % DISPLAY_RING] = offset;
}

// The picture is taken as soon as it is known, so that a stream of no
// reordering decides each access unit at its first slice.
void on_picture(void* ctx, const picture_info& picture) { track(static_cast<display_scout*>(ctx), &picture); }

void on_end_access_unit(void* ctx, uint64_t) {
  auto* s = static_cast<display_scout*>(ctx);
  if (!s->tracked) track(s, nullptr);
}

void on_zeros(void*, uint64_t) {}
void on_unit(void*, const unit_info&) {}
void on_unit_bytes(void*, const uint8_t*, uint64_t, bool) {}
// The block read last is handed over where it is: the scanner takes new
// memory for the next.
bool on_before_refill(void* ctx) {
  auto* s = static_cast<display_scout*>(ctx);
  if (s->stopping) return false;
  if (s->tail == nullptr || !s->tail->in_scanner) return true;
  uint8_t* memory = take_memory(s);
  if (memory == nullptr) {
    s->failure = {FAIL_NO_MEMORY, 0};
    return false;
  }
  scanner_trade_block(&s->reader.scan, memory);
  const std::lock_guard<std::mutex> hold(s->lock);
  s->tail->in_scanner = false;
  return true;
}
uint64_t on_output_position(void*) { return NO_OUTPUT_POSITION; }

void run_scout(display_scout* s) {
  if (read_access_units(&s->reader) && !s->stopping) decide_settled(s, true);
  {
    const std::lock_guard<std::mutex> hold(s->lock);
    s->finished = true;
  }
  s->changed.notify_all();
}

// ---- the run's side --------------------------------------------------------

// The scout stopped short of what the run needs: its failure is the run's,
// unless the run failed first.
void take_scout_failure(display_scout* s) {
  if (s->run_failure->kind == FAIL_NONE && s->failure.kind != FAIL_NONE) *s->run_failure = s->failure;
}

// Waits, under the lock held, until the scout has read past `at` (the
// run's position) or will read no more; returns false when it has not
// read past it, with *end what the run's read gives then: the input's
// end, its read error, or -EIO where the scout stopped short (its failure
// becoming the run's).
bool wait_for_scout_bytes(display_scout* s, std::unique_lock<std::mutex>& hold, uint64_t at, long long* end) {
  s->changed.wait(hold, [s, at] { return at < s->read_end || s->input_ended || s->read_errno != 0 || s->finished; });
  if (at < s->read_end) return true;
  if (s->read_errno != 0) {
    *end = -s->read_errno;
  } else if (s->input_ended) {
    *end = 0;
  } else {
    take_scout_failure(s);
    *end = -EIO;
  }
  return false;
}

// The run's byte_source: the bytes the scout read, then the input's end or
// read error after them.
long long read_through_scout(void* ctx, uint8_t* buf, size_t cap) {
  auto* s = static_cast<display_scout*>(ctx);
  std::unique_lock<std::mutex> hold(s->lock);
  long long end = 0;
  if (!wait_for_scout_bytes(s, hold, s->given, &end)) return end;
  // The pieces to copy, found under the lock and copied outside it: the
  // bytes before read_end stay as they are.
  struct piece {
    const uint8_t* from;
    size_t size;
  };
  piece pieces[16];
  size_t piece_count = 0;
  size_t n = 0;
  const auto wanted = static_cast<size_t>(std::min<uint64_t>(cap, s->read_end - s->given));
  scout_chunk* const first = s->head;
  scout_chunk* chunk = first;
  size_t at = s->head_at;
  while (n < wanted && piece_count < sizeof pieces / sizeof pieces[0]) {
    if (at == chunk->len) {
      chunk = chunk->next;
      at = 0;
    }
    const size_t size = std::min(wanted - n, chunk->len - at);
    pieces[piece_count++] = {chunk->bytes + at, size};
    n += size;
    at += size;
  }
  hold.unlock();
  for (size_t k = 0, done = 0; k < piece_count; done += pieces[k++].size) {
    std::memcpy(buf + done, pieces[k].from, pieces[k].size);
  }
  hold.lock();
  // The chunks read through are done with; the last one read from may
  // still take bytes.
  for (scout_chunk* done = first; done != chunk;) {
    scout_chunk* next = done->next;
    give_back_chunk(s, done);
    done = next;
  }
  s->head = chunk;
  s->head_at = at;
  s->given += n;
  hold.unlock();
  s->changed.notify_all();
  return static_cast<long long>(n);
}

// The run's byte_source after scout_read_own: its own reads, of what the
// scout has read (so of bytes that were there), then what the scout's
// reads ended with, as read_through_scout gives it.
long long read_own_capped(void* ctx, uint8_t* buf, size_t cap) {
  auto* s = static_cast<display_scout*>(ctx);
  uint64_t room;
  {
    std::unique_lock<std::mutex> hold(s->lock);
    long long end = 0;
    if (!wait_for_scout_bytes(s, hold, s->run_read, &end)) return end;
    room = s->read_end - s->run_read;
  }
  const long long n = s->run_input.read(s->run_input.ctx, buf, static_cast<size_t>(std::min<uint64_t>(cap, room)));
  if (n > 0) s->run_read += static_cast<uint64_t>(n);
  return n;
}

}  // namespace

bool in_keep_ranges(const keep_range* ranges, size_t count, uint64_t value) {
  const keep_range* after =
      std::upper_bound(ranges, ranges + count, value, [](uint64_t v, const keep_range& r) { return v < r.first; });
  return after != ranges && (after - 1)->last >= value;
}

bool scout_init(display_scout* s, byte_source input, void (*stop_input)(void* ctx), void* stop_ctx, keep_count counted,
                const keep_range* ranges, size_t range_count, picture_rate rate, failure_record* run_failure) {
  s->input = input;
  s->stop_input = stop_input;
  s->stop_ctx = stop_ctx;
  s->counted = counted;
  s->ranges = ranges;
  s->range_count = range_count;
  s->places.rate = rate;
  s->run_failure = run_failure;
  const access_unit_client client{s,
                                  on_begin_access_unit,
                                  on_picture,
                                  nullptr,
                                  nullptr,
                                  on_end_access_unit,
                                  on_zeros,
                                  on_unit,
                                  on_unit_bytes,
                                  on_unit,
                                  on_before_refill,
                                  on_output_position};
  return access_units_init(&s->reader, byte_source{read_input, s}, client, &s->failure);
}

void scout_force_codec(display_scout* s, stream_codec codec) { force_stream_codec(&s->reader, codec); }

void scout_read_own(display_scout* s, byte_source run_input) {
  s->reads_own = true;
  s->run_input = run_input;
}

byte_source scout_source(display_scout* s) {
  return byte_source{s->reads_own ? read_own_capped : read_through_scout, s};
}

bool scout_start(display_scout* s) {
  // The signals a run takes go to the run's thread, whose reads and writes
  // they interrupt; the scout's read waits on an event they set.
  sigset_t interrupts;
  sigset_t before;
  sigemptyset(&interrupts);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, signal_number);
  pthread_sigmask(SIG_BLOCK, &interrupts, &before);
  try {
    s->thread = std::thread(run_scout, s);
    s->started = true;
  } catch (const std::system_error&) {
    s->started = false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return s->started;
}

bool scout_knows(display_scout* s, uint64_t number) {
  const std::lock_guard<std::mutex> hold(s->lock);
  return s->decided > number || s->finished;
}

bool scout_keeps(display_scout* s, uint64_t number, scout_place* place) {
  std::unique_lock<std::mutex> hold(s->lock);
  s->changed.wait(hold, [s, number] { return s->decided > number || s->finished; });
  if (s->decided <= number) {
    take_scout_failure(s);
    if (place != nullptr) *place = scout_place{};
    return false;
  }
  s->taken = number + 1;
  const scout_place found = s->decisions[number % s->decision_capacity];
  hold.unlock();
  // A scout that reads on its own waits on what the run has taken.
  if (s->reads_own) s->changed.notify_all();
  if (place != nullptr) *place = found;
  return found.kept;
}

void scout_stop(display_scout* s) {
  if (!s->started) return;
  {
    const std::lock_guard<std::mutex> hold(s->lock);
    s->stopping = true;
  }
  s->changed.notify_all();
  if (s->stop_input != nullptr) s->stop_input(s->stop_ctx);
  s->thread.join();
  s->started = false;
}

void scout_release(display_scout* s) {
  scout_stop(s);
  for (scout_chunk* chunk = s->head; chunk != nullptr;) {
    scout_chunk* next = chunk->next;
    // The scanner's own memory goes with the scanner.
    if (!chunk->in_scanner) std::free(chunk->memory);
    delete chunk;
    chunk = next;
  }
  access_units_release(&s->reader);
  while (s->spare != nullptr) {
    uint8_t* memory = s->spare;
    std::memcpy(&s->spare, memory, sizeof s->spare);
    std::free(memory);
  }
  s->head = nullptr;
  s->tail = nullptr;
  std::free(s->decisions);
  s->decisions = nullptr;
}

}  // namespace nalmark
