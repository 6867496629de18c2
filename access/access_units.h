// Access units of an H.264 or H.265 Annex B byte stream, read as the
// scanner hands the stream over, and handed on to a client unit by unit, in
// input order, with the start of each access unit and what is known of its
// picture. The codec is told once, from the stream's first units
// (codec_guess.h) or by the caller (force_stream_codec), and its rules
// read the whole stream: access_units.cc is the codec-blind driver,
// access_units_h264.cc and access_units_h265.cc hold the rules.
//
// H.264 access units follow 7.4.1.2.3 and 7.4.1.2.4: a new one begins at
// the first AUD, SPS, PPS, SEI or unit of types 14 to 18 after the last VCL
// unit of a primary picture, or failing those at the first slice of the
// next primary picture, found by every comparison of 7.4.1.2.4 on the slice
// headers. Redundant slices, data partitions B and C, and extension slices
// (types 20 and 21) never begin a picture; slices that differ in
// colour_plane_id alone belong to one. Whether the units after a picture
// begin a new access unit is known only at the next slice, so they are
// held until then: zero runs as counts, the rest with their bookkeeping
// within HELD_BYTES_MAX, and types 10 to 13 and 19 let go at once while
// nothing that may begin an access unit is held. A stream whose slices
// refer to parameter sets it does not hold (cut from another) falls back to
// first_mb_in_slice == 0.
//
// H.265 access units follow 7.4.2.4.4: after a layer 0 VCL unit, a new
// access unit begins at the first layer 0 AUD, VPS, SPS, PPS, prefix SEI or
// unit of types 41 to 44 or 48 to 55, or failing those at the layer 0 slice
// segment with first_slice_segment_in_pic_flag 1; all else (suffix SEI,
// EOS, EOB, filler, the other types, and every unit of a layer above 0, a
// switch marker among them) stays in the access unit before. Each unit
// tells at its head, so nothing is held.
//
// What the client is told, for each access unit in turn:
//
//   begin_access_unit  [zeros] unit_begins unit_bytes... unit_ends  ...
//   picture (once its first slice is read)  slice (each)  ...  end_access_unit
//
// begin_access_unit comes before the zeros in front of the access unit's
// first unit, so that what the client writes there (a switch marker) lands
// right after the last non-zero byte of the unit before. For access unit 0
// it comes before the stream's leading zeros. Every input byte but the
// leading and final zeros of the stream is handed on exactly once; those
// are handed on too, as zeros.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec_guess.h"
#include "h264_syntax.h"
#include "h265_syntax.h"
#include "scanner.h"

namespace annexb {

// Unit bytes the reader holds at most while it looks past them, between two
// pictures, to learn where the next access unit begins; the records of the
// held units count too. Past it the scan fails with FAIL_HELD_FULL.
constexpr size_t HELD_BYTES_MAX = 4 * 1024 * 1024;

// Bytes of a unit kept to read its headers. A parameter set (in H.265 of
// layer 0) is kept whole up to PARAMETER_SET_MAX bytes, prefix included:
// well above any set an encoder writes (an H.265 SPS of 7 sub-layers with
// HRD parameters for 32 CPBs is 3,147 bytes; an H.264 PPS's slice group
// map may run to tens of KB before the fields read after it). The
// standards set no bound, as H.265's extension data may run on, so a
// longer set is read as far as it is kept: the readers read no field whose
// place depends on where the set ends, and one whose fields run past the
// bytes kept reads as not read. An SEI (in H.265 a layer 0 prefix SEI) is
// kept up to UNIT_HEAD_MAX bytes, and read as far as it is kept too. A
// slice's first SLICE_HEAD_MAX bytes are kept. In H.264 they hold its header as far as
// dec_ref_pic_marking but for the longest weight tables (only an MMCO 5
// behind those goes unseen); in H.265 a slice segment header is read from
// them as far as slice_temporal_mvp_enabled_flag, and one that runs past
// them reads as broken. A slice's head is handed on as transient bytes, so
// it is kept short.
constexpr size_t PARAMETER_SET_MAX = 64 * 1024;
constexpr size_t UNIT_HEAD_MAX = 2048;
constexpr size_t SLICE_HEAD_MAX = 512;

enum picture_structure { STRUCTURE_UNKNOWN, STRUCTURE_FRAME, STRUCTURE_TOP_FIELD, STRUCTURE_BOTTOM_FIELD };

// What the reader knows of an access unit's primary picture, from its first
// slice and the units in front of it.
struct picture_info {
  // The slice header was read with its parameter sets: structure,
  // frame_num and the parameter set ids are known. Otherwise they are not,
  // and the slice's type only when type_known.
  bool header_read;
  bool type_known;
  int slice_type;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
  bool idr;        // told by the unit type, always known
  picture_structure structure;
  uint32_t frame_num;
  bool poc_known;  // the picture order count was decoded, within 32 bits
  int64_t poc;
  int64_t top_poc;     // with poc_known, H.264: TopFieldOrderCnt and
  int64_t bottom_poc;  // BottomFieldOrderCnt where it has them, after MMCO 5's reset
  bool recovery_point;  // an SEI of the access unit holds a recovery point
  int recovery_frame_cnt;  // H.264: its recovery_frame_cnt, or -1 when not read
  int32_t recovery_poc_cnt;  // H.265: its recovery_poc_cnt, which may be below 0
  bool completes_pair;  // H.264: the second field of a pair begun by the picture before
  int pps_id;           // -1 when not known
  int sps_id;
  // The access unit's own units in front of the picture include its PPS,
  // its SPS.
  bool carries_pps;
  bool carries_sps;
  // An H.265 picture: the nal_unit_type and TemporalId of its first slice
  // segment (h265_type -1 for H.264). Its slice_type is given in H.264's
  // numbers (0 P, 1 B, 2 I), idr for IDR_W_RADL and IDR_N_LP, and
  // frame_num is 0. no_rasl_output is NoRaslOutputFlag of an IRAP picture
  // (an IDR or BLA picture, or a CRA picture that is the first or follows
  // an end of sequence): a decoder starts afresh there and drops the RASL
  // pictures that go with it. vps_id is that of its SPS (-1 when not known,
  // and for H.264), and carries_vps says the access unit's own units in
  // front of the picture include it.
  int h265_type;
  int temporal_id;
  bool no_rasl_output;
  int vps_id;
  bool carries_vps;
  // Output and timing (both codecs unless said).
  bool mbaff;                    // H.264: MbaffFrameFlag, mb_adaptive_frame_field_flag in a frame picture
  bool mmco5;                    // H.264: its first slice holds memory_management_control_operation 5
  bool no_output_of_prior_pics;  // an IDR (H.264) or IRAP (H.265) picture's no_output_of_prior_pics_flag as coded
  // PicOutputFlag (H.265 8.1.3): false for pic_output_flag 0 and for a RASL picture whose associated IRAP
  // picture has NoRaslOutputFlag 1 (decoders drop those); true for H.264 and when not known.
  bool pic_output;
  int pic_struct;                // of the access unit's picture timing SEI (H.264 Table E-6, H.265 Table D.2), -1 when none read
  // From its SPS at HighestTid = max sub-layers - 1, -1 when not known:
  int reorder;    // H.264 max_num_reorder_frames, inferred as MaxDpbFrames without bitstream_restriction (E.2.1); H.265 sps_max_num_reorder_pics
  int dpb_size;   // H.264 max_dec_frame_buffering, inferred as MaxDpbFrames (A.3.1, Table A-1, from level_idc, constraint_set3 for level 1b, and the frame size); H.265 sps_max_dec_pic_buffering_minus1 + 1
  uint32_t max_latency_pictures;  // H.265 SpsMaxLatencyPictures (sps_max_num_reorder_pics + sps_max_latency_increase_plus1 - 1), 0 when sps_max_latency_increase_plus1 is 0; 0 for H.264
  // Timing: one clock tick is num_units_in_tick / time_scale seconds; num_units_in_tick 0 when the
  // stream gives no rate. H.264: from the SPS VUI timing_info with fixed_frame_rate_flag 1 (else 0).
  // H.265: the SPS VUI's vui_num_units_in_tick / vui_time_scale, else the VPS's vps_timing_info.
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  // Ticks of a frame picture with no pic_struct: H.264 2 (a frame is two field periods); H.265
  // elemental_duration_in_tc_minus1[HighestTid] + 1 where the SPS's HRD parameters say
  // fixed_pic_rate_within_cvs_flag, else 1.
  int ticks_per_picture;
};

// A unit as it is handed on.
struct unit_info {
  uint64_t number;  // in the input, from 0
  uint64_t offset;  // input offset of its prefix
  int type;         // nal_unit_type, or -1 for a unit of a prefix alone
  // A slice of a primary picture: its slice_type, or -1 when not read.
  // Redundant slices and the other units have -1 and primary_slice false.
  // In H.265 every layer 0 slice segment is a primary slice, with the
  // slice_type of its independent segment in H.264's numbers.
  bool primary_slice;
  int slice_type;
  // Given at unit_ends: the SPS or PPS it is, when it was read, else -1;
  // and the VPS an H.265 unit is.
  int sps_id;
  int pps_id;
  int vps_id;
  int layer;  // nuh_layer_id of an H.265 unit, 0 for H.264
};

// The reader's calls. Unit bytes lie in the input block (transient false),
// valid until before_refill, or in the reader's own buffers (transient
// true), valid only until the call returns. A client that fails records it
// in the scan's failure record; the scan then stops.
struct access_unit_client {
  void* ctx;
  // Access unit `number` begins with unit `first_unit` at input `offset`;
  // picture is its primary picture as picture() will give it, or nullptr
  // for access unit 0, which begins with the stream, before its picture is
  // read.
  void (*begin_access_unit)(void* ctx, uint64_t number, uint64_t first_unit, uint64_t offset,
                            const picture_info* picture);
  // The primary picture of the access unit begun last.
  void (*picture)(void* ctx, const picture_info& picture);
  // H.264: each primary slice of that picture whose header was read, the
  // first right after picture(), with the SPS it refers to (valid only
  // during the call). May be nullptr.
  void (*slice)(void* ctx, const h264_slice& slice, const h264_sps& sps);
  // H.265: the first slice segment of that picture, when its header was
  // read, with its SPS (valid only during the call): it holds the
  // picture's reference picture set. May be nullptr.
  void (*first_h265_segment)(void* ctx, const h265_slice& segment, const h265_sps& sps);
  // The access unit begun last ends at input offset end (the next one's
  // offset, or the end of the input).
  void (*end_access_unit)(void* ctx, uint64_t end);
  // count zero bytes between units, or before the first or after the last.
  void (*zeros)(void* ctx, uint64_t count);
  void (*unit_begins)(void* ctx, const unit_info& unit);
  // The unit's bytes, prefix first; data nullptr stands for size zero
  // bytes inside the unit.
  void (*unit_bytes)(void* ctx, const uint8_t* data, uint64_t size, bool transient);
  void (*unit_ends)(void* ctx, const unit_info& unit);
  // The block is about to be read over (see unit_consumer::before_refill).
  bool (*before_refill)(void* ctx);
  // The output offset of the next byte the client would write, or
  // NO_OUTPUT_POSITION.
  uint64_t (*output_position)(void* ctx);
};

// What becomes of the unit being read.
enum unit_role {
  ROLE_UNDECIDED,  // its type is not known yet
  ROLE_STREAMED,   // handed on as it comes
  ROLE_HELD,       // held with the units after a picture
  ROLE_SLICE,      // a slice whose header is being gathered
  ROLE_REFUSED,    // a unit begun after the scan failed: nothing of it is handed on
};

// A unit held between two pictures, with the zeros in front of it (H.264:
// H.265 units are never held).
struct held_unit {
  uint64_t zeros_before;
  size_t at;  // its bytes in access_unit_reader::held
  size_t len;
  unit_info info;
  bool may_begin_access_unit;  // AUD, SPS, PPS, SEI, 14 to 18
  h264_sei sei;                // what an SEI says of its picture
};

// What the reader met that a user should hear of; the scan goes on.
struct access_unit_findings {
  // Slices whose parameter sets were not seen: H.264 tells their pictures
  // by the first_mb_in_slice rule (H.265 always by the flag in the head).
  uint64_t slices_without_parameters;
  uint64_t unreadable_slices;          // headers that do not parse
  uint64_t cut_off_sei;                // SEI longer than UNIT_HEAD_MAX whose messages run past what is read
                                       // (H.265: of a field without its picture timing)
};

// What the H.264 rules carry from unit to unit.
struct h264_reader_state {
  h264_parameter_sets* parameters = nullptr;  // allocated by access_units_init
  bool have_picture = false;  // a picture began: previous_slice is the first slice of the last one
  h264_slice previous_slice = {};
  bool previous_was_first_field = false;  // that picture is a field awaiting its pair
  h264_poc_state poc = start_h264_poc();
  // What the SEI handed on as they came (before the first picture) say,
  // for the next picture: each kind of message as the last to hold one
  // has it.
  h264_sei sei_streamed = {};
};

// What the H.265 rules carry from unit to unit. Every unit says at its head
// whether it begins an access unit, so nothing is held.
struct h265_reader_state {
  h265_parameter_sets* sets = nullptr;  // allocated by access_units_init
  h265_poc_state poc = start_h265_poc();
  bool vcl_in_access_unit = false;  // a layer 0 VCL unit was read in the access unit being read
  bool no_rasl_output = true;       // the next IRAP picture has NoRaslOutputFlag 1: the first, or after an EOS
  // The last IRAP picture, with which the RASL pictures after it go, has
  // NoRaslOutputFlag 1: they are not output (false before any IRAP picture).
  bool rasl_dropped = false;
  int sps_in_force = -1;            // the SPS of the last picture, or the last read: for an SEI, -1 for none
  int pic_struct = -1;              // of a picture timing SEI in the access unit being read, or -1
  bool recovery_point = false;      // a recovery point SEI in it, with its recovery_poc_cnt
  int32_t recovery_poc_cnt = 0;
  bool sei_cut_off = false;         // a prefix SEI of it ran past what was kept
  int slice_type = -1;              // of the last independent slice segment, for its dependent ones
  // The layer 0 parameter sets read in the access unit being read, a bit
  // for each id (VPS and SPS ids below 16, PPS ids below 64).
  uint16_t vps_read = 0;
  uint16_t sps_read = 0;
  uint64_t pps_read = 0;
};

// The reader of one run. Set up once with access_units_init, released with
// access_units_release; the source, the client and the failure record are
// borrowed. Its members start at the values given here; access_units_init
// adds what can fail (the scanner's block, the unit buffers, the parameter
// set tables) and
// what it borrows.
struct access_unit_reader {
  annexb_scanner scan;
  failure_record* failure = nullptr;
  access_unit_client client = {};

  uint64_t unit_count = 0;    // units begun so far
  uint64_t access_units = 0;  // access units begun so far
  uint64_t input_offset = 0;  // input bytes taken so far
  // Zero bytes not handed on or held yet: the previous unit's trailing
  // zeros, or the leading zeros of the stream.
  uint64_t pending_zeros = 0;

  // The unit being read: its first head_len bytes, prefix included, in a
  // buffer of PARAMETER_SET_MAX bytes; and the RBSP of a parameter set or
  // SEI, read at its end, in another. Both are allocated by
  // access_units_init, once for the run.
  uint8_t* head = nullptr;
  size_t head_len = 0;
  uint8_t* rbsp = nullptr;
  int prefix_len = 0;  // 3 or 4
  unit_info unit = {0, 0, -1, false, -1, -1, -1, -1, 0};
  unit_role role = ROLE_STREAMED;

  // The units after the last slice of a picture (once the H.264 rules have
  // a picture), held until the next slice says whether they begin a new
  // access unit. held_units and held grow as needed; held_len plus the
  // records in use stay within HELD_BYTES_MAX.
  held_unit* held_units = nullptr;
  size_t held_count = 0;
  size_t held_capacity = 0;
  uint8_t* held = nullptr;
  size_t held_len = 0;
  size_t held_bytes_capacity = 0;
  size_t first_may_begin = 0;  // the first held unit that may begin an access unit, or held_count

  // The codec whose rules read the stream: told from the first units when
  // the first block is in, unless the caller forced one. It alone says
  // which of h264 and h265 is in use.
  stream_codec codec = CODEC_H264;
  int forced_codec = -1;  // a stream_codec the caller names, or -1: told from the first units
  h264_reader_state h264;
  h265_reader_state h265;

  access_unit_findings findings = {0, 0, 0};
};

// Sets up a reader of H.264 and H.265 streams. Returns false when there is
// no memory for it.
bool access_units_init(access_unit_reader* reader, byte_source input, access_unit_client client,
                       failure_record* failure);
void access_units_release(access_unit_reader* reader);

// Reads the stream as `codec`, whatever its first units look like: for
// streams whose first units do not tell. Before read_access_units.
void force_stream_codec(access_unit_reader* reader, stream_codec codec);

// Reads the whole stream, handing it on. Returns false on a failure,
// recorded in the failure record. The client's last calls are the final
// zeros and end_access_unit.
bool read_access_units(access_unit_reader* reader);

}  // namespace annexb
