// Each access unit's place in output order and the time its picture is
// shown, over the whole stream: the output process of display_order.h run
// on the pictures in decode order, and a clock that adds up the durations
// of the pictures shown. The listing's display and pts columns come from
// it (listing.h), and so do keep frames: and time: (scout.h), so that a
// range names the pictures the listing shows there.
//
// An H.264 field pair is one picture: the second field takes the first's
// place and time. A picture never shown (pic_output_flag 0, a RASL picture
// that decoders drop, one whose order count was not read) has none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "access_units.h"
#include "display_order.h"

namespace nalmark {

// A length of time: units / scale seconds (scale 0: not known).
struct media_time {
  uint64_t units = 0;
  uint64_t scale = 0;
};

// A rate the user gives (--fps): num / den pictures a second, or 0 / 0.
// For H.264 a picture is a frame (a field pair); for H.265 a picture as
// the stream codes it, a field with field_seq_flag.
struct picture_rate {
  uint32_t num = 0;
  uint32_t den = 0;
};

// How long a picture is shown: from the rate when one is given, else the
// stream's timing; scale 0 when neither tells.
media_time picture_duration(annexb::stream_codec codec, const annexb::picture_info& picture, picture_rate rate);

// *t + d, in d's scale when the two differ (rounded to the nearest unit).
// Returns false, leaving *t, when the sum does not fit in 64 bits (a rate
// that changes to an absurd one, between two streams joined).
bool add_media_time(media_time* t, media_time d);

// A known time (scale not 0) in microseconds, rounded to the nearest: as
// --list prints pts, so that time: ranges take the times the listing shows.
uint64_t rounded_microseconds(media_time t);

// Where an access unit stands in output order.
enum display_state {
  DISPLAY_WAITING,  // its picture waits in the output process
  DISPLAY_SHOWN,    // display and pts hold its place
  DISPLAY_NONE,     // no picture, or one never shown or whose order count is not known
};

struct display_place {
  uint64_t number = 0;  // the access unit
  display_state state = DISPLAY_NONE;
  uint64_t display = 0;  // from 0 over the whole stream
  media_time pts;        // from the first picture shown; scale 0 when a picture shown before had no duration
  media_time duration;   // its picture's, with the second field's for a pair
  bool second_field = false;  // the second field of the pair begun by the access unit before
};

// Access units wait in a ring until their place is known: at most
// DISPLAY_WAITING_MAX pictures wait, each of up to two access units (a
// field pair), with the access units between them. When the ring is full,
// the picture of the lowest POC is shown ahead of its time, as a decoder
// that can hold no more would.
constexpr size_t DISPLAY_RING = 4 * DISPLAY_WAITING_MAX;

// Starts empty, with its initialisers.
struct display_tracker {
  annexb::stream_codec codec = annexb::CODEC_H264;  // the reader's, set before the first access unit is taken
  picture_rate rate;                                 // the user's, over the stream's timing
  display_place places[DISPLAY_RING];                // access unit k at k % DISPLAY_RING
  uint64_t received = 0;                             // access units taken so far
  uint64_t settled = 0;                              // places handed out so far
  display_order order;
  media_time clock;         // when the next picture shown is shown
  bool clock_known = true;  // every picture shown so far had a duration
  bool pictures_seen = false;
};

// Takes the next access unit in decode order (access units are numbered
// from 0 as they are taken), with its primary picture, or nullptr when it
// has none.
void track_access_unit(display_tracker* tracker, const annexb::picture_info* picture);

// The place of the oldest access unit not settled yet, once it is known,
// or at once with all (the stream ended: the pictures that wait are shown
// first); nullptr when there is none to settle yet. Valid until the next
// access unit is taken.
const display_place* settle_next_place(display_tracker* tracker, bool all);

}  // namespace nalmark
