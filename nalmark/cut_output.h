// H.265: the order in which a cut's decoder shows its pictures, against
// the order in which the stream's decoder shows them. The output process
// of display_order.h runs over the stream and over each mode's cut, each
// with the order counts its decoder computes, and each picture a cut
// keeps is judged once both have shown it or dropped it:
//
// - shown in both, it is out of order when the cut has shown before it a
//   picture that the stream shows after it (a count read otherwise, or a
//   picture that the stream's decoder drops still waiting in the cut's);
// - shown by the cut alone, it is a picture more: a RASL picture whose
//   CRA picture follows an end of sequence in the stream and not in the
//   cut, or one that waits for output where the stream's decoder drops
//   what waits (a CRA picture after an end of sequence, an IRAP picture
//   with no_output_of_prior_pics_flag).
//
// A cut's decoder begins a new sequence where ffmpeg does: after an end of
// sequence it keeps, at the next picture (what waits is shown first, or
// dropped when that picture is a CRA picture right after it), and at a
// picture whose SPS is not the one in use (a join without an end of
// sequence, which the standard does not allow): what waits is shown
// first, and a CRA picture there starts afresh, its RASL pictures
// dropped.
#pragma once

#include <cstdint>

#include "display_order.h"

namespace nalmark {

// A picture a cut's decoder decoded, until it is judged.
struct cut_output_picture {
  uint64_t access_unit;
  int64_t poc;         // as the stream's decoder counts it
  int64_t poc_in_cut;  // and the cut's
  enum : uint8_t { WAITING, SHOWN, DROPPED, UNKNOWN } in_stream;
  bool rasl;            // DROPPED: a RASL picture the stream's decoder drops
  bool irap_kept;       // DROPPED: the cut keeps the IRAP picture where the stream's decoder drops it
  uint64_t dropped_at;  // DROPPED: that IRAP picture
  uint64_t rank;        // SHOWN: its place in the stream's output
  bool shown_in_cut;
  uint64_t shown_at;  // its place in the cut's output
};

constexpr int CUT_OUTPUT_PENDING = 64;
constexpr int CUT_OUTPUT_RECORDS = 32;

// What a mode's cut shows.
struct cut_output {
  display_order order;
  cut_output_picture pending[CUT_OUTPUT_PENDING];
  int pending_count = 0;
  uint64_t shown = 0;  // pictures the cut has shown
  // Of the pictures judged as shown in both, those the stream shows after
  // all judged before them, the last CUT_OUTPUT_RECORDS: the last is the
  // one the stream shows last, and the first above a picture's place in
  // the stream is the first the cut shows before it that the stream shows
  // after it.
  cut_output_picture records[CUT_OUTPUT_RECORDS];
  int record_count = 0;
  // An end of sequence kept: the next picture decoded begins a new
  // sequence; right after it, a CRA picture drops what waits.
  bool new_sequence = false;
  bool right_after_eos = false;
  bool eos_pending = false;  // an end of sequence in access unit eos_access_unit, whose picture is not shown yet
  uint64_t eos_access_unit = 0;
  bool pictures_seen = false;
  int sps_id = -1;  // the SPS of the last picture decoded, and its content
  uint64_t sps_content = 0;
};

// What the stream shows.
struct stream_output {
  display_order order;
  bool pictures_seen = false;
  uint64_t irap = 0;  // the last IRAP picture
};

}  // namespace nalmark
