// The H.265 header syntax that access units, picture order counts,
// reference picture sets and output timing need: the two-byte unit header, the video,
// sequence and picture parameter sets, the slice segment header as far as
// slice_temporal_mvp_enabled_flag, and the SEI messages that give a
// picture's pic_struct and a recovery point. Each is read from the RBSP
// (rbsp.h). The bytes are untrusted: every value is held to the range the
// standard gives it before it is used, and a unit with one outside is not
// read.
//
// H.265 clauses: 7.3.1.2 (unit header), 7.3.2.1 (VPS), 7.3.2.2 (SPS),
// 7.3.2.3 (PPS), 7.3.3 (profile_tier_level), 7.3.4 (scaling_list_data),
// 7.3.6.1 (slice segment header), 7.3.7 and 7.4.8 (st_ref_pic_set), 8.3.1
// (picture order count), 8.3.2 (reference picture set), E.2.1 (VUI), E.2.2
// and E.2.3 (HRD parameters), D.2.3 and D.3.3 (picture timing), D.2.8
// (recovery point).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rbsp.h"

namespace annexb {

// nal_unit_type values (Table 7-1).
constexpr int H265_TRAIL_N = 0;
constexpr int H265_TRAIL_R = 1;
constexpr int H265_TSA_N = 2;
constexpr int H265_TSA_R = 3;
constexpr int H265_STSA_N = 4;
constexpr int H265_STSA_R = 5;
constexpr int H265_RADL_N = 6;
constexpr int H265_RADL_R = 7;
constexpr int H265_RASL_N = 8;
constexpr int H265_RASL_R = 9;
constexpr int H265_BLA_W_LP = 16;
constexpr int H265_BLA_W_RADL = 17;
constexpr int H265_BLA_N_LP = 18;
constexpr int H265_IDR_W_RADL = 19;
constexpr int H265_IDR_N_LP = 20;
constexpr int H265_CRA_NUT = 21;
constexpr int H265_RSV_IRAP_23 = 23;  // the last of the IRAP types, 22 and 23 reserved
constexpr int H265_VPS = 32;
constexpr int H265_SPS = 33;
constexpr int H265_PPS = 34;
constexpr int H265_AUD = 35;
constexpr int H265_EOS = 36;
constexpr int H265_EOB = 37;
constexpr int H265_FD = 38;
constexpr int H265_PREFIX_SEI = 39;
constexpr int H265_SUFFIX_SEI = 40;
// Types 41 to 44 (reserved) and 48 to 55 (unspecified) begin an access
// unit too; 45 to 47 and 56 to 63 do not.
constexpr int H265_RSV_NVCL41 = 41;
constexpr int H265_RSV_NVCL44 = 44;
constexpr int H265_UNSPEC48 = 48;
constexpr int H265_UNSPEC55 = 55;

constexpr bool h265_is_vcl(int type) { return type >= 0 && type <= 31; }
constexpr bool h265_is_irap(int type) { return type >= H265_BLA_W_LP && type <= H265_RSV_IRAP_23; }
constexpr bool h265_is_idr(int type) { return type == H265_IDR_W_RADL || type == H265_IDR_N_LP; }
constexpr bool h265_is_bla(int type) { return type >= H265_BLA_W_LP && type <= H265_BLA_N_LP; }
constexpr bool h265_is_cra(int type) { return type == H265_CRA_NUT; }
constexpr bool h265_is_rasl(int type) { return type == H265_RASL_N || type == H265_RASL_R; }
constexpr bool h265_is_radl(int type) { return type == H265_RADL_N || type == H265_RADL_R; }
// Sub-layer non-reference: the even types below 16 (the reserved 10, 12 and
// 14 among them). No picture of the same TemporalId refers to one.
constexpr bool h265_is_sub_layer_non_reference(int type) { return type >= 0 && type <= 14 && type % 2 == 0; }

// The two-byte unit header.
struct h265_nal_header {
  int type;         // nal_unit_type, 0 to 63
  int layer_id;     // nuh_layer_id, 0 to 63
  int temporal_id;  // TemporalId, nuh_temporal_id_plus1 - 1: 0 to 6
};

// Reads the header from a unit's first two bytes. False, *header left as
// it was, when there are fewer, when forbidden_zero_bit is 1 or when
// nuh_temporal_id_plus1 is 0.
bool read_h265_nal_header(const uint8_t* unit, size_t len, h265_nal_header* header);

constexpr int H265_MAX_VPS = 16;
constexpr int H265_MAX_SPS = 16;
constexpr int H265_MAX_PPS = 64;
constexpr int H265_MAX_SUB_LAYERS = 7;
// MaxDpbSize at its largest (A.4.2): no reference picture set holds more.
constexpr int H265_MAX_DPB = 16;
constexpr int H265_MAX_ST_RPS = 64;  // num_short_term_ref_pic_sets, 0 to 64
constexpr int H265_MAX_LT_SPS = 32;  // num_long_term_ref_pics_sps, 0 to 32

struct h265_vps {
  bool valid;
  int max_sub_layers;  // vps_max_sub_layers_minus1 + 1, 1 to 7
  bool temporal_id_nesting;
  // vps_timing_info: a clock tick is num_units_in_tick / time_scale
  // seconds. Both 0 without it, and when the VPS does not parse as far,
  // which leaves it read.
  bool timing_info_present;
  uint32_t num_units_in_tick;
  uint32_t time_scale;
};

// A short-term reference picture set as 7.4.8 derives it, whether coded
// whole or predicted from another set. The deltas are POC differences to
// the picture that uses the set: delta_poc_s0 below 0 and falling,
// delta_poc_s1 above 0 and rising, num_negative + num_positive at most
// H265_MAX_DPB.
struct h265_st_rps {
  int num_negative;                    // NumNegativePics
  int num_positive;                    // NumPositivePics
  int32_t delta_poc_s0[H265_MAX_DPB];  // DeltaPocS0
  int32_t delta_poc_s1[H265_MAX_DPB];  // DeltaPocS1
  bool used_s0[H265_MAX_DPB];          // UsedByCurrPicS0
  bool used_s1[H265_MAX_DPB];          // UsedByCurrPicS1
};

// The sub-layer ordering of one HighestTid.
struct h265_sub_layer_ordering {
  int max_dec_pic_buffering;  // sps_max_dec_pic_buffering_minus1 + 1, 1 to 16
  int max_num_reorder_pics;   // 0 to max_dec_pic_buffering - 1
  uint32_t max_latency_increase_plus1;
};

// What the HRD parameters (E.2.2) say of one HighestTid's picture rate.
struct h265_sub_layer_timing {
  bool fixed_pic_rate_general;     // fixed_pic_rate_general_flag
  bool fixed_pic_rate_within_cvs;  // fixed_pic_rate_within_cvs_flag, 1 when general is
  // elemental_duration_in_tc_minus1 + 1, 1 to 2048: the clock ticks between
  // two pictures in output order, with fixed_pic_rate_within_cvs; else 0.
  uint32_t elemental_duration_in_tc;
};

// The VUI after frame_field_info_present_flag, from the default display
// window to the HRD parameters (E.2.1): all 0 without vui_timing_info, and
// when it does not parse, which leaves the SPS read (streams of some old
// encoders lay it out otherwise). A clock tick is num_units_in_tick /
// time_scale seconds.
struct h265_vui_timing {
  bool timing_info_present;
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  bool poc_proportional_to_timing;  // vui_poc_proportional_to_timing_flag
  uint32_t num_ticks_poc_diff_one;  // vui_num_ticks_poc_diff_one_minus1 + 1, with it
  bool hrd_present;                 // vui_hrd_parameters_present_flag
  // For each HighestTid, 0 to max_sub_layers - 1, with hrd_present.
  h265_sub_layer_timing sub_layer_timing[H265_MAX_SUB_LAYERS];
};

struct h265_sps {
  bool valid;
  int vps_id;
  int max_sub_layers;  // sps_max_sub_layers_minus1 + 1, 1 to 7
  bool temporal_id_nesting;
  // profile_tier_level's general profile and level.
  int profile_space;
  bool tier;
  int profile_idc;
  bool progressive_source;
  bool interlaced_source;
  int level_idc;          // 30 times the level
  int chroma_format_idc;  // 0 to 3
  bool separate_colour_plane;
  uint32_t pic_width;   // pic_width_in_luma_samples, a multiple of MinCbSizeY
  uint32_t pic_height;  // pic_height_in_luma_samples, likewise
  // conf_win_{left,right,top,bottom}_offset, in chroma samples: SubWidthC
  // and SubHeightC luma samples each. They leave at least one luma sample.
  uint32_t conf_win[4];
  int bit_depth_luma;    // 8 to 16
  int bit_depth_chroma;  // 8 to 16
  int log2_max_poc_lsb;  // log2_max_pic_order_cnt_lsb_minus4 + 4, 4 to 16
  // For each HighestTid, 0 to max_sub_layers - 1; the ones not coded take
  // the highest's values.
  h265_sub_layer_ordering ordering[H265_MAX_SUB_LAYERS];
  int log2_min_cb_size;       // MinCbLog2SizeY, 3 to 6
  int log2_ctb_size;          // CtbLog2SizeY, MinCbLog2SizeY to 6
  int log2_min_tb_size;       // MinTbLog2SizeY, 2 to MinCbLog2SizeY - 1
  int log2_max_tb_size;       // MaxTbLog2SizeY, up to Min(CtbLog2SizeY, 5)
  uint64_t pic_size_in_ctbs;  // PicSizeInCtbsY
  bool scaling_list_enabled;
  bool amp_enabled;
  bool sample_adaptive_offset_enabled;
  bool pcm_enabled;
  int num_short_term_ref_pic_sets;  // 0 to 64
  h265_st_rps st_rps[H265_MAX_ST_RPS];
  bool long_term_ref_pics_present;
  int num_long_term_ref_pics_sps;                    // 0 to 32
  uint32_t lt_ref_pic_poc_lsb_sps[H265_MAX_LT_SPS];  // below MaxPicOrderCntLsb
  bool used_by_curr_pic_lt_sps[H265_MAX_LT_SPS];
  bool temporal_mvp_enabled;
  bool strong_intra_smoothing_enabled;
  // The VUI (E.2.1); all 0 without it.
  bool vui_present;
  bool field_seq;                 // field_seq_flag: each picture is a field
  bool frame_field_info_present;  // pic_struct is in the picture timing SEI
  h265_vui_timing timing;
};

struct h265_pps {
  bool valid;
  int sps_id;  // 0 to 15
  bool dependent_slice_segments_enabled;
  bool output_flag_present;
  // num_extra_slice_header_bits: 0 to 2 in streams of today, but decoders
  // take any of 0 to 7.
  int num_extra_slice_header_bits;
};

// The parameter sets seen so far, by id; a new one with the same id
// replaces the old. About 180 KB: keep it off the stack.
struct h265_parameter_sets {
  h265_vps vps[H265_MAX_VPS];
  h265_sps sps[H265_MAX_SPS];
  h265_pps pps[H265_MAX_PPS];
};

// Read a VPS, SPS or PPS RBSP into *sets. Each returns the id read, or -1
// when the unit does not parse (it is then left out): when it ends too
// soon, or when a value lies outside the range the standard gives it. The
// PPS is read as far as num_extra_slice_header_bits, all that the slice
// header needs of it up to slice_temporal_mvp_enabled_flag; the SPS as far
// as the VUI's HRD parameters; the VPS as far as its timing info. A VPS is
// read when it parses as far as vps_reserved_0xffff_16bits, an SPS as far
// as frame_field_info_present_flag: what follows is left out when it does
// not parse.
int read_h265_vps(const uint8_t* rbsp, size_t len, h265_parameter_sets* sets);
int read_h265_sps(const uint8_t* rbsp, size_t len, h265_parameter_sets* sets);
int read_h265_pps(const uint8_t* rbsp, size_t len, h265_parameter_sets* sets);

// A long-term entry of a picture's reference picture set (7.4.7.1).
struct h265_long_term_ref {
  uint32_t poc_lsb;              // PocLsbLt, below MaxPicOrderCntLsb
  bool used_by_curr_pic;         // UsedByCurrPicLt
  bool msb_present;              // delta_poc_msb_present_flag
  uint64_t delta_poc_msb_cycle;  // DeltaPocMsbCycleLt, with msb_present
};

// The POC of a long-term entry with msb_present, for the picture whose
// PicOrderCntVal is poc (8.3.2). False, *lt_poc left as it was, without
// msb_present (then only the entry's lsb is known), or when the count
// leaves 32 bits.
bool h265_long_term_full_poc(const h265_long_term_ref& ref, int32_t poc, const h265_sps& sps, int32_t* lt_poc);

// A picture's reference picture set as 8.3.2 derives it, but by POC delta
// (PicOrderCntVal is added by whoever knows it): StCurrBefore and
// StCurrAfter are the short-term pictures this picture may refer to,
// StFoll those only later pictures may, in the order of the set. All
// counts together are at most H265_MAX_DPB.
struct h265_picture_rps {
  int num_st_curr_before;
  int32_t st_curr_before[H265_MAX_DPB];
  int num_st_curr_after;
  int32_t st_curr_after[H265_MAX_DPB];
  int num_st_foll;
  int32_t st_foll[H265_MAX_DPB];
  int num_long_term;  // num_long_term_sps + num_long_term_pics
  h265_long_term_ref long_term[H265_MAX_DPB];
};

// What a slice segment header says, as far as the reader reads it.
struct h265_slice {
  h265_nal_header nal;
  bool first_slice_segment_in_pic;
  bool no_output_of_prior_pics;  // in an IRAP picture
  int pps_id;
  bool dependent_slice_segment;
  uint64_t slice_segment_address;  // below PicSizeInCtbsY
  // The rest is that of an independent segment. A dependent segment takes
  // it from the independent one before it, which the reader does not keep:
  // there it is left 0.
  int slice_type;   // 0 B, 1 P, 2 I
  bool pic_output;  // pic_output_flag, 1 when not coded
  int colour_plane_id;
  uint32_t pic_order_cnt_lsb;  // slice_pic_order_cnt_lsb, 0 in an IDR picture
  bool short_term_ref_pic_set_sps;
  // CurrRpsIdx: the SPS's set, or num_short_term_ref_pic_sets for the one
  // coded in the header.
  int short_term_ref_pic_set_idx;
  int num_long_term_sps;
  int num_long_term_pics;
  bool temporal_mvp_enabled;  // slice_temporal_mvp_enabled_flag
  h265_picture_rps rps;       // empty in an IDR picture
};

enum h265_slice_read {
  H265_SLICE_READ,           // as far as slice_temporal_mvp_enabled_flag
  H265_SLICE_NO_PARAMETERS,  // its PPS or that PPS's SPS was not seen: only
                             // first_slice_segment_in_pic_flag,
                             // no_output_of_prior_pics_flag and
                             // slice_pic_parameter_set_id are read
  H265_SLICE_BROKEN,         // it ends before slice_temporal_mvp_enabled_flag,
                             // or a value lies outside its range (the
                             // address within the picture, the indices
                             // within the SPS's lists, the reference counts
                             // within the DPB)
};

// Reads the slice segment header of a VCL unit from its RBSP (the bytes
// after the two header bytes), with the unit's header.
h265_slice_read read_h265_slice_header(const h265_nal_header& nal, const uint8_t* rbsp, size_t len,
                                       const h265_parameter_sets& sets, h265_slice* slice);

// The picture order count state carried from picture to picture (8.3.1):
// prevTid0Pic's counts. Its counts always lie in 32 bits.
struct h265_poc_state {
  int32_t prev_tid0_lsb;  // prevPicOrderCntLsb
  int32_t prev_tid0_msb;  // prevPicOrderCntMsb
  // No prevTid0Pic is known: before the first IRAP picture with
  // NoRaslOutputFlag 1, or since a picture whose count left the 32 bits
  // became prevTid0Pic. The counts are unknown until such an IRAP picture.
  bool lost;
};

// A state that waits for the first IRAP picture.
h265_poc_state start_h265_poc();

// Decodes PicOrderCntVal of the picture whose first slice segment is slice
// into *poc, and updates *state for the next picture. no_rasl_output is
// NoRaslOutputFlag, which the caller knows: 1 for an IDR or BLA picture,
// the first picture of the stream, the first after an end of sequence,
// and a CRA picture handled as a BLA one; it counts only for an IRAP
// picture. The picture becomes prevTid0Pic when its TemporalId is 0 and it
// is no RASL, RADL or sub-layer non-reference picture.
//
// Returns false, *poc left as it was, when the count is not known: when the
// state is lost, or when PicOrderCntMsb + slice_pic_order_cnt_lsb leaves
// -2^31 to 2^31 - 1, where 8.3.1 keeps it. Such a picture, when it would be
// prevTid0Pic, loses the state instead, until an IRAP picture with
// NoRaslOutputFlag 1.
bool decode_h265_poc(h265_poc_state* state, const h265_slice& slice, const h265_sps& sps, bool no_rasl_output,
                     int32_t* poc);

// What a prefix SEI unit says of its picture.
struct h265_sei {
  // pic_struct of the picture timing message (D.3.3), read only when the
  // SPS has frame_field_info_present_flag: 0 a frame, 1 and 2 a top and a
  // bottom field, 3 to 8 a frame shown as fields or repeated, 9 to 12 a
  // field paired with the previous or next one in output order.
  bool has_pic_struct;
  int pic_struct;  // 0 to 12
  // A recovery point message.
  bool has_recovery_point;
  int32_t recovery_poc_cnt;  // -MaxPicOrderCntLsb / 2 to MaxPicOrderCntLsb / 2 - 1
  bool exact_match;
  bool broken_link;
};

enum h265_sei_read {
  H265_SEI_READ,     // every message was read
  H265_SEI_CUT_OFF,  // the first bytes of a unit were given, and a message
                     // runs past them or may follow: those before it are read
  H265_SEI_BROKEN,   // a message runs past the end of the whole unit: those
                     // before it are read
};

// Reads the messages of a prefix SEI RBSP into *sei, as the SPS in force,
// sps, has them (nullptr when none is known: there is then no pic_struct,
// and recovery_poc_cnt is held to the widest range, that of
// MaxPicOrderCntLsb 2^16). whole is false when rbsp holds only the unit's
// first len bytes. A message that does not parse, or whose value lies
// outside its range, is left out: a pic_struct of 13 to 15, a
// recovery_poc_cnt outside its range.
h265_sei_read read_h265_sei(const uint8_t* rbsp, size_t len, bool whole, const h265_sps* sps, h265_sei* sei);

}  // namespace annexb
