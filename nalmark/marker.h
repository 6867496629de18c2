// nalmark's core: copies an Annex B byte stream byte for byte and either
// puts switch markers in front of chosen access units, or takes every
// marker-shaped unit out, or lists the access units.
//
// Access units follow H.264 7.4.1.2.3 and 7.4.1.2.4: a new one begins at the
// first AUD, SPS, PPS, SEI or unit of types 14 to 18 after the last VCL unit
// of a primary picture, or failing those at the first slice of the next
// primary picture, found by every comparison of 7.4.1.2.4 on the slice
// headers. Redundant slices, data partitions B and C, and extension slices
// (type 20) never begin a picture; slices that differ in colour_plane_id
// alone belong to one. Whether the units after a picture begin a new access
// unit is known only at the next slice, so they are held until then: with
// a bound (HELD_BYTES_MAX), zero runs kept as counts, and types 10 to 13 and
// 19 let go at once while nothing that may begin an access unit is held. A
// stream whose slices refer to parameter sets it does not hold (cut from
// another) falls back to first_mb_in_slice == 0.
//
// A marker is 00 00 01 26 1C 01 CODE 80 (annexb/switch_marker.h). It goes
// right after the last non-zero byte of the unit before the access unit,
// before that unit's trailing zeros, so its prefix is always 3 bytes; for
// access unit 0 it goes at the very start of the stream.
//
// Stripping takes out every unit behind a 3-byte prefix whose header byte is
// 0x26 and whose next byte is 0x1C or 0x1D: its prefix and payload go, its
// trailing zeros stay, so a marked stream comes back byte for byte.
//
// The stream goes through the shared streaming scanner; memory does not
// grow with the unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "h264_syntax.h"
#include "mark_args.h"
#include "output_queue.h"
#include "scanner.h"
#include "switch_marker.h"

namespace nalmark {

using annexb::byte_sink;
using annexb::byte_source;
using annexb::MARKER_SIZE;

enum mark_mode {
  MODE_MARK,   // markers before the access units requested
  MODE_STRIP,  // marker-shaped units taken out
  MODE_LIST,   // a line per access unit on the listing, no output
};

// Bytes of a unit kept to read its headers: a parameter set or an SEI
// whole, up to UNIT_HEAD_MAX; a slice's first SLICE_HEAD_MAX, which hold its
// header as far as dec_ref_pic_marking but for the longest weight tables
// (only an MMCO 5 behind those goes unseen). A slice's head is queued as a
// transient copy, so it is kept short.
constexpr size_t UNIT_HEAD_MAX = 2048;
constexpr size_t SLICE_HEAD_MAX = 512;
using annexb::HELD_BYTES_MAX;

// A unit held between two pictures, with the zeros in front of it.
struct held_unit {
  uint64_t zeros_before;
  size_t at;        // its bytes in mark_state::held
  size_t len;
  int type;         // nal_unit_type, or -1 for a unit of a prefix alone
  uint64_t number;  // the unit's number in the input
  uint64_t offset;  // input offset of its prefix
  bool may_begin_access_unit;  // AUD, SPS, PPS, SEI, 14 to 18
  bool recovery_point;         // an SEI with a recovery point
  int sps_id;                  // the SPS or PPS it is, or -1
  int pps_id;
};

// What --list prints of one access unit, gathered while it is read.
struct access_unit_record {
  uint64_t number;
  uint64_t offset;     // input offset of its first prefix
  char units[256];     // the unit types, comma-separated
  size_t units_len;
  char slices[128];    // the slice types of its primary picture
  size_t slices_len;
  bool has_picture;
  annexb::h264_slice first_slice;  // of its primary picture
  int64_t poc;
  bool poc_known;  // poc decoded; listed as - when not
};

// What becomes of the unit being read.
enum unit_role {
  ROLE_UNDECIDED,  // its type is not known yet
  ROLE_STREAMED,   // written through as it comes
  ROLE_HELD,       // held with the units after a picture
  ROLE_SLICE,      // a slice whose header is being gathered
  ROLE_REMOVED,    // stripped, or not written at all
};

// Warnings about the cuts the markers make, each said once.
enum cut_warning {
  WARN_NO_CLEAN_START,      // the first access unit kept after a cut is no IDR and has no recovery point
  WARN_PARAMETERS_DROPPED,  // a kept picture's SPS or PPS was last sent in a dropped access unit
  WARN_FIELD_PAIR_SPLIT,    // a marker between the two fields of a pair
  CUT_WARNINGS,
};

// A warning as it was first met.
struct cut_warning_record {
  bool said;
  uint64_t access_unit;
  int mode;  // naltoggle's mode it holds for, or -1 for both
};

// What naltoggle keeps in one of its modes, 0 or 1, as the markers placed
// so far decide: its gate; whether the access unit being read is kept;
// whether one was dropped since the last one kept; and whether each
// parameter set was last sent in a kept one.
struct kept_in_mode {
  annexb::gate_state gate;
  bool kept;
  bool cut;
  bool sps_kept[annexb::MAX_SPS];
  bool pps_kept[annexb::MAX_PPS];
};

// The one record of a run. Set up with mark_init, released with
// mark_release; the source, the sinks and the requests are borrowed.
struct mark_state {
  annexb::annexb_scanner scan;
  annexb::output_queue out;
  annexb::failure_record failure;
  mark_mode mode;
  // Marker requests ordered by access unit; the ones before next_request
  // are written.
  const marker_request* requests;
  size_t request_count;
  size_t next_request;

  uint64_t unit_count;    // units begun so far
  uint64_t access_units;  // access units begun so far
  uint64_t input_offset;  // input bytes taken so far
  // Zero bytes not written or held yet: the previous unit's trailing zeros,
  // or the leading zeros of the stream. A marker goes in front of them.
  uint64_t pending_zeros;

  // The unit being read.
  uint8_t head[UNIT_HEAD_MAX];  // its first bytes, prefix included
  size_t head_len;
  int prefix_len;
  uint64_t unit_len;     // prefix and payload bytes so far
  uint64_t unit_offset;  // input offset of its prefix
  unit_role role;

  // The units after the last slice of a picture, held until the next slice
  // says whether they begin a new access unit (once have_picture is set).
  // held_units and held grow as needed, held to HELD_BYTES_MAX.
  held_unit* held_units;
  size_t held_count;
  size_t held_capacity;
  uint8_t* held;
  size_t held_len;
  size_t held_bytes_capacity;

  // What the headers say.
  annexb::h264_parameter_sets* parameters;
  bool have_picture;                 // a picture began: previous_slice is the first slice of the last one
  annexb::h264_slice previous_slice;
  bool fell_back;                    // a slice without its parameter sets was met
  annexb::poc_state poc;

  // For the warnings: what naltoggle keeps in mode 0 and mode 1, and
  // whether each parameter set was sent at all.
  kept_in_mode modes[2];
  bool sps_sent[annexb::MAX_SPS];
  bool pps_sent[annexb::MAX_PPS];
  bool previous_was_first_field;  // the last picture (previous_slice) was a field awaiting its pair
  cut_warning_record warnings[CUT_WARNINGS];

  // --list: the access unit being read, and counts for the totals.
  access_unit_record record;
  uint64_t frames, top_fields, bottom_fields, idr_pictures;
};

bool mark_init(mark_state* ms, byte_source input, byte_sink output, byte_sink listing, mark_mode mode,
               const marker_request* requests, size_t request_count);
void mark_release(mark_state* ms);

// Copies (or lists) the whole stream. Returns false on a failure, recorded
// in ms->failure; what was queued is flushed either way when it can be.
bool mark_stream(mark_state* ms);

// The header line of --list.
extern const char* const LIST_HEADER;

}  // namespace nalmark
