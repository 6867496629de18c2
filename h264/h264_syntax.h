// The H.264 header syntax that picture boundaries, picture order counts
// and output timing need: the sequence parameter set with its VUI, the
// picture parameter set, the slice header as far as
// memory_management_control_operation 5, and the SEI messages' recovery
// point and picture timing. Each is read from the RBSP, the unit's payload
// with each emulation prevention byte (the 0x03 after 00 00) taken out.
// The bytes are untrusted: every value is held to the range the standard
// gives it before it is used, and a unit with one outside is not read.
//
// H.264 clauses: 7.3.2.1.1 (SPS), 7.3.2.2 (PPS), 7.3.3 (slice header),
// 7.4.1.2.4 (first slice of a new primary picture), 8.2.1 (picture order
// count), A.3.1 and Table A-1 (MaxDpbFrames), D.1.3 and D.2.3 (picture
// timing), D.2.8 (recovery point), E.1.1 and E.2.1 (VUI), E.1.2 (HRD
// parameters).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rbsp.h"

namespace annexb {

// nal_unit_type values the stream tools tell apart.
constexpr int H264_SLICE = 1;
constexpr int H264_PARTITION_A = 2;
constexpr int H264_PARTITION_B = 3;
constexpr int H264_PARTITION_C = 4;
constexpr int H264_IDR_SLICE = 5;
constexpr int H264_SEI = 6;
constexpr int H264_SPS = 7;
constexpr int H264_PPS = 8;
constexpr int H264_AUD = 9;
constexpr int H264_END_OF_SEQUENCE = 10;
constexpr int H264_END_OF_STREAM = 11;
constexpr int H264_FILLER = 12;
constexpr int H264_SPS_EXTENSION = 13;
constexpr int H264_PREFIX = 14;
constexpr int H264_SUBSET_SPS = 15;
constexpr int H264_RESERVED_18 = 18;  // the last of types 14 to 18, which begin an access unit
constexpr int H264_AUXILIARY_SLICE = 19;
constexpr int H264_SLICE_EXTENSION = 20;
constexpr int H264_SLICE_DEPTH_EXTENSION = 21;

constexpr int H264_MAX_SPS = 32;
constexpr int H264_MAX_PPS = 256;
constexpr int H264_MAX_POC_CYCLE = 256;

// What the VUI (E.1.1) says of a picture's timing and of the decoder's
// picture buffer. Without a VUI, and for one that does not parse or holds
// a value outside its range, the flags are 0, the numbers 0 and the
// bitstream restriction's -1.
struct h264_vui {
  // timing_info: a clock tick is num_units_in_tick / time_scale seconds,
  // half a frame period at a fixed frame rate (E.2.1).
  bool timing_info_present;
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  bool fixed_frame_rate;  // fixed_frame_rate_flag
  // CpbDpbDelaysPresentFlag: a NAL or a VCL HRD, so that a picture timing
  // SEI begins with cpb_removal_delay and dpb_output_delay, of these
  // lengths in bits (cpb_removal_delay_length_minus1 + 1 and
  // dpb_output_delay_length_minus1 + 1, 1 to 32; the NAL HRD's when both
  // are there).
  bool cpb_dpb_delays_present;
  int cpb_removal_delay_length;
  int dpb_output_delay_length;
  bool pic_struct_present;  // pic_struct_present_flag: a picture timing SEI holds pic_struct
  // bitstream_restriction's max_num_reorder_frames and
  // max_dec_frame_buffering, 0 to 16, the first no more than the second;
  // -1 when the SPS does not carry them.
  int max_num_reorder_frames;
  int max_dec_frame_buffering;
};

struct h264_sps {
  bool valid;
  int profile_idc;
  bool constraint_set3;  // constraint_set3_flag: level 1b, or an intra profile (A.2)
  int level_idc;         // ten times the level, 9 for 1b in the high profiles
  int chroma_format_idc;
  bool separate_colour_plane;
  int log2_max_frame_num;  // 4 to 16
  int poc_type;            // pic_order_cnt_type, 0 to 2
  int log2_max_poc_lsb;    // with poc_type 0
  bool delta_pic_order_always_zero;
  int32_t offset_for_non_ref_pic;
  int32_t offset_for_top_to_bottom_field;
  int num_ref_frames_in_poc_cycle;
  int32_t offset_for_ref_frame[H264_MAX_POC_CYCLE];
  int max_num_ref_frames;  // 0 to 16
  bool gaps_in_frame_num_allowed;
  uint32_t pic_width_in_mbs;         // pic_width_in_mbs_minus1 + 1
  uint32_t pic_height_in_map_units;  // pic_height_in_map_units_minus1 + 1
  bool frame_mbs_only;
  bool mb_adaptive_frame_field;  // mb_adaptive_frame_field_flag: a frame may hold field macroblock pairs
  h264_vui vui;
};

struct h264_pps {
  bool valid;
  int sps_id;
  bool bottom_field_pic_order_in_frame_present;
  int num_ref_idx_l0_default;  // num_ref_idx_l0_default_active_minus1 + 1
  int num_ref_idx_l1_default;
  bool weighted_pred;
  int weighted_bipred_idc;
  bool redundant_pic_cnt_present;
};

// The parameter sets seen so far, by id; a new one with the same id
// replaces the old, as streams joined from two encodes need.
struct h264_parameter_sets {
  h264_sps sps[H264_MAX_SPS];
  h264_pps pps[H264_MAX_PPS];
};

// Reads an SPS or PPS RBSP into *sets. Returns the id read, or -1 when the
// unit does not parse (it is then left out): when it ends too soon, or
// when a value read with ue(v) or se(v) lies outside the range the
// standard gives it.
//
// An SPS is read to its VUI's end; a VUI that does not parse, or holds a
// value outside its range, does not make the SPS unreadable: it reads as
// none (h264_vui). The PPS is read as far as
// redundant_pic_cnt_present_flag.
int read_h264_sps(const uint8_t* rbsp, size_t len, h264_parameter_sets* sets);
int read_h264_pps(const uint8_t* rbsp, size_t len, h264_parameter_sets* sets);

// MaxDpbFrames (A.3.1): Min(MaxDpbMbs / (PicWidthInMbs *
// FrameHeightInMbs), 16), with MaxDpbMbs of the SPS's level in Table A-1
// (level 1b at level_idc 9, or at level_idc 11 with constraint_set3_flag
// in the Baseline, Main and Extended profiles). -1 for a level_idc the
// table lacks.
int h264_max_dpb_frames(const h264_sps& sps);

// What a decoder's output keeps to, in frames (E.2.1): at most
// reorder frames wait for a picture decoded after them, and the DPB holds
// dpb_size. Each is bitstream_restriction's value, or inferred without
// it: 0 in the intra profiles (profile_idc 44, 86, 100, 110, 122 and 244
// with constraint_set3_flag), else MaxDpbFrames, though no fewer than
// max_num_ref_frames, which max_dec_frame_buffering may not be below
// whatever level the SPS names. Both -1 when MaxDpbFrames is not known.
struct h264_output_bounds {
  int reorder;
  int dpb_size;
};

h264_output_bounds h264_output_bounds_of(const h264_sps& sps);

// The largest num_ref_idx_lX_active_minus1 + 1: 16 in a frame, 32 in a
// field; and so the most modifications a list can have.
constexpr int H264_MAX_LIST_REFERENCES = 32;
// The most memory management operations a header can need: each of up to
// 32 reference fields marked unused (1), or made long-term (3) and then
// unused (2), and one each of 4, 5 and 6.
constexpr int H264_MAX_MMCOS = 2 * 32 + 3;

// One ref_pic_list_modification() pair: modification_of_pic_nums_idc 0 or
// 1 with abs_diff_pic_num_minus1, or 2 with long_term_pic_num.
struct h264_list_modification {
  uint8_t idc;
  uint32_t value;
};

// One memory_management_control_operation with its values:
// difference_of_pic_nums_minus1 (1, 3), long_term_pic_num (2),
// long_term_frame_idx (3, 6), max_long_term_frame_idx_plus1 (4).
struct h264_memory_operation {
  uint8_t op;
  uint32_t difference_of_pic_nums_minus1;
  uint32_t long_term_pic_num;
  uint32_t long_term_frame_idx;
  uint32_t max_long_term_frame_idx_plus1;
};

// What a slice says of its reference pictures: the active list lengths,
// the list modifications and dec_ref_pic_marking(). Read only when the
// header is read as far as dec_ref_pic_marking (references_read).
struct h264_slice_references {
  bool references_read;
  int num_ref_idx_active[2];  // num_ref_idx_lX_active_minus1 + 1; 0 for a list the slice type lacks
  int modification_count[2];
  h264_list_modification modifications[2][H264_MAX_LIST_REFERENCES];
  bool long_term_reference;  // an IDR picture's long_term_reference_flag
  bool adaptive_marking;     // adaptive_ref_pic_marking_mode_flag
  int mmco_count;
  h264_memory_operation mmcos[H264_MAX_MMCOS];
};

// What a slice header says, as far as the stream tools read it.
struct h264_slice {
  int nal_ref_idc;
  int nal_unit_type;
  uint32_t first_mb_in_slice;
  int slice_type;  // 0 P, 1 B, 2 I, 3 SP, 4 SI (slice_type % 5)
  int pps_id;
  int num_ref_idx_default[2];  // its PPS's num_ref_idx_lX_default_active_minus1 + 1
  int colour_plane_id;
  uint32_t frame_num;
  bool field_pic;
  bool bottom_field;
  uint32_t idr_pic_id;
  uint32_t poc_lsb;
  int32_t delta_poc_bottom;
  int32_t delta_poc[2];
  uint32_t redundant_pic_cnt;
  bool no_output_of_prior_pics;  // an IDR picture's no_output_of_prior_pics_flag
  bool mmco5;                    // a memory_management_control_operation 5
  h264_slice_references references;
};

enum h264_slice_read {
  H264_SLICE_READ,           // the header as far as dec_ref_pic_marking; one
                             // cut short after redundant_pic_cnt is read as
                             // far as it goes (an MMCO 5 counts when its code
                             // is there whole)
  H264_SLICE_NO_PARAMETERS,  // its PPS or that PPS's SPS was not seen: only
                             // first_mb_in_slice, slice_type and
                             // pic_parameter_set_id
  H264_SLICE_BROKEN,         // the header does not parse: it ends before
                             // redundant_pic_cnt is in, or a value lies outside
                             // its range (first_mb_in_slice within the
                             // picture, the reference counts, indices and
                             // weights within what the standard allows)
};

// Reads the slice header of a unit of type 1, 2 or 5 from its RBSP, with the
// unit's header byte.
h264_slice_read read_h264_slice_header(uint8_t header_byte, const uint8_t* rbsp, size_t len,
                                       const h264_parameter_sets& sets, h264_slice* slice);

// True when slice, the first slice (with redundant_pic_cnt 0) of a picture,
// begins a new primary coded picture after the picture whose first slice
// was previous, by every comparison of 7.4.1.2.4.
bool begins_new_h264_picture(const h264_slice& previous, const h264_slice& slice, const h264_sps& sps);

// The picture order count state carried from picture to picture (8.2.1).
// Its counts always lie in 32 bits.
struct h264_poc_state {
  int64_t prev_poc_msb;
  int64_t prev_poc_lsb;
  int64_t prev_frame_num_offset;
  uint32_t prev_frame_num;
  bool prev_had_mmco5;        // the previous picture in decoding order
  bool prev_ref_had_mmco5;    // the previous reference picture
  bool prev_ref_bottom_field;
  int64_t prev_ref_top_after_mmco5;  // its TopFieldOrderCnt after the reset
  // A count carried to the next picture (a reference picture's
  // PicOrderCntMsb, FrameNumOffset) left the 32 bits or was not known: the
  // counts are unknown until an IDR picture or MMCO 5 sets them afresh.
  bool lost;
};

h264_poc_state start_h264_poc();

// Decodes the picture order count of the picture whose first slice is
// slice into *poc, and updates *state for the next picture. A frame's
// count is the smaller of its two field order counts, a field's its own; a
// picture with MMCO 5 has 0, its counts taken relative to its own.
//
// Returns false, *poc left as it was, when the count is not known: when
// FrameNumOffset, PicOrderCntMsb or a field order count of the picture
// leaves -2^31 to 2^31 - 1, where 8.2.1 keeps them, or when the state is
// lost. The state stays sane either way: a count outside the 32 bits is
// not carried; the state is lost instead until an IDR picture or MMCO 5,
// and the pictures from there decode as the standard says. Field order
// counts alone out of range lose nothing.
bool decode_h264_poc(h264_poc_state* state, const h264_slice& slice, const h264_sps& sps, int64_t* poc);

// The counts of a picture: its PicOrderCnt, and the TopFieldOrderCnt and
// BottomFieldOrderCnt it has (the other is 0), all after MMCO 5's reset.
struct h264_picture_order {
  int64_t poc;
  int64_t top;
  int64_t bottom;
};

// decode_h264_poc, with the field order counts.
bool decode_h264_picture_order(h264_poc_state* state, const h264_slice& slice, const h264_sps& sps,
                               h264_picture_order* order);

// The first bytes of a picture timing message (D.1.3) that pic_struct may
// lie in: behind cpb_removal_delay and dpb_output_delay, of up to 32 bits
// each, its 4 bits end within 9 bytes.
constexpr size_t H264_PIC_TIMING_HEAD = 9;

// What the messages of an SEI unit say of its picture: a recovery point
// (D.2.8), and the head of a picture timing message (D.2.3), whose fields
// only the picture's SPS tells apart (h264_pic_struct). The first message
// of each kind counts.
struct h264_sei {
  bool has_recovery_point;
  uint32_t recovery_frame_cnt;  // 0 to 65535 (MaxFrameNum - 1 at the most)
  bool has_pic_timing;
  uint8_t pic_timing_len;  // the payload's bytes, up to H264_PIC_TIMING_HEAD
  uint8_t pic_timing[H264_PIC_TIMING_HEAD];
};

enum h264_sei_read {
  H264_SEI_READ,     // every message was read
  H264_SEI_CUT_OFF,  // the first bytes of a unit were given, and a message
                     // runs past them or may follow: those before it are read
  H264_SEI_BROKEN,   // a message runs past the end of the whole unit: those
                     // before it are read
};

// Reads the messages of an SEI RBSP into *sei. whole is false when rbsp
// holds only the unit's first len bytes. A recovery point that does not
// parse, or whose recovery_frame_cnt is above 65535, is left out.
h264_sei_read read_h264_sei(const uint8_t* rbsp, size_t len, bool whole, h264_sei* sei);

// The pic_struct of the picture timing message in sei, as the picture's
// SPS lays it out: behind the two delays when its VUI has
// CpbDpbDelaysPresentFlag, and only when it has pic_struct_present_flag.
// 0 to 8 (Table D-1): a frame, a top or a bottom field, a frame shown as
// its two fields in either order, as three fields, doubled or tripled.
// -1 without a message, without the flag, or for a reserved value or a
// message too short to hold it.
int h264_pic_struct(const h264_sei& sei, const h264_sps& sps);

}  // namespace annexb
