// Hand-made H.264 units for the tests: parameter sets and slice headers
// written bit by bit, with Exp-Golomb codes and emulation prevention, for
// stream shapes no encoder at hand makes (fields, redundant slices, colour
// planes, prefix units).
#pragma once

#include <cstdint>
#include <vector>

namespace annexb {

using unit_bytes_t = std::vector<uint8_t>;

struct bit_writer {
  std::vector<uint8_t> bytes;
  int bits = 0;  // bits used in the last byte

  void put(uint32_t value, int count) {
    for (int k = count - 1; k >= 0; k--) {
      if (bits == 0) bytes.push_back(0);
      bytes.back() = static_cast<uint8_t>(bytes.back() | ((value >> k) & 1u) << (7 - bits));
      bits = (bits + 1) % 8;
    }
  }
  void flag(bool value) { put(value ? 1 : 0, 1); }
  void ue(uint32_t value) {
    const uint64_t code = uint64_t{value} + 1;
    int length = 0;
    while ((code >> length) > 1) length++;
    put(0, length);
    put(static_cast<uint32_t>(code), length + 1);
  }
  void se(int32_t value) { ue(value > 0 ? static_cast<uint32_t>(2 * value - 1) : static_cast<uint32_t>(-2 * value)); }
  // rbsp_trailing_bits, then a few payload bytes so that the unit does not
  // end in zeros.
  std::vector<uint8_t> finish() {
    put(1, 1);
    while (bits != 0) put(0, 1);
    return bytes;
  }
};

// A unit: a start code prefix, the header byte and the RBSP with emulation
// prevention.
inline unit_bytes_t nal_unit(uint8_t header, const std::vector<uint8_t>& rbsp, bool four_byte_prefix = false) {
  unit_bytes_t out;
  out.reserve(5 + rbsp.size() * 3 / 2);
  if (four_byte_prefix) out.push_back(0);
  out.insert(out.end(), {0, 0, 1, header});
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

struct sps_shape {
  int id = 0;
  int profile_idc = 66;
  int chroma_format_idc = 1;  // written for the high profiles only
  bool separate_colour_plane = false;
  int log2_max_frame_num = 4;
  int poc_type = 0;
  int log2_max_poc_lsb = 6;
  bool frame_mbs_only = true;
};

inline unit_bytes_t sps_unit(const sps_shape& s) {
  bit_writer w;
  w.put(static_cast<uint32_t>(s.profile_idc), 8);
  w.put(0, 8);   // constraint flags
  w.put(30, 8);  // level_idc
  w.ue(static_cast<uint32_t>(s.id));
  if (s.profile_idc == 100 || s.profile_idc == 244) {
    w.ue(static_cast<uint32_t>(s.chroma_format_idc));
    if (s.chroma_format_idc == 3) w.flag(s.separate_colour_plane);
    w.ue(0);
    w.ue(0);
    w.flag(false);
    w.flag(false);  // no scaling matrix
  }
  w.ue(static_cast<uint32_t>(s.log2_max_frame_num - 4));
  w.ue(static_cast<uint32_t>(s.poc_type));
  if (s.poc_type == 0) w.ue(static_cast<uint32_t>(s.log2_max_poc_lsb - 4));
  w.ue(1);         // max_num_ref_frames
  w.flag(false);   // gaps
  w.ue(10);        // 176 wide
  w.ue(8);         // 144 high (in map units)
  w.flag(s.frame_mbs_only);
  if (!s.frame_mbs_only) w.flag(false);  // mb_adaptive_frame_field_flag
  w.flag(true);   // direct_8x8_inference_flag
  w.flag(false);  // cropping
  w.flag(false);  // VUI
  return nal_unit(0x67, w.finish(), true);
}

struct pps_shape {
  int id = 0;
  int sps_id = 0;
  bool bottom_field_pic_order_in_frame_present = false;
  bool redundant_pic_cnt_present = false;
};

inline unit_bytes_t pps_unit(const pps_shape& p) {
  bit_writer w;
  w.ue(static_cast<uint32_t>(p.id));
  w.ue(static_cast<uint32_t>(p.sps_id));
  w.flag(false);  // CAVLC
  w.flag(p.bottom_field_pic_order_in_frame_present);
  w.ue(0);  // one slice group
  w.ue(0);
  w.ue(0);
  w.flag(false);
  w.put(0, 2);
  w.se(0);
  w.se(0);
  w.se(0);
  w.flag(true);
  w.flag(false);
  w.flag(p.redundant_pic_cnt_present);
  return nal_unit(0x68, w.finish(), true);
}

struct slice_shape {
  bool idr = false;
  int nal_ref_idc = 2;
  uint32_t first_mb = 0;
  int slice_type = 5;  // P (5 to 9: all slices of the picture of this type)
  int pps_id = 0;
  int colour_plane_id = -1;  // written when not -1
  uint32_t frame_num = 0;
  int field = 0;  // 0 frame, 1 top field, 2 bottom field (with frame_mbs_only 0)
  uint32_t idr_pic_id = 0;
  uint32_t poc_lsb = 0;  // with poc_type 0
  int redundant_pic_cnt = -1;  // written when not -1
  bool frame_mbs_only = true;
  int log2_max_frame_num = 4;
  int poc_type = 0;
  int log2_max_poc_lsb = 6;
};

inline unit_bytes_t slice_unit(const slice_shape& s) {
  bit_writer w;
  w.ue(s.first_mb);
  w.ue(static_cast<uint32_t>(s.slice_type));
  w.ue(static_cast<uint32_t>(s.pps_id));
  if (s.colour_plane_id >= 0) w.put(static_cast<uint32_t>(s.colour_plane_id), 2);
  w.put(s.frame_num, s.log2_max_frame_num);
  if (!s.frame_mbs_only) {
    w.flag(s.field != 0);
    if (s.field != 0) w.flag(s.field == 2);
  }
  if (s.idr) w.ue(s.idr_pic_id);
  if (s.poc_type == 0) w.put(s.poc_lsb, s.log2_max_poc_lsb);
  if (s.redundant_pic_cnt >= 0) w.ue(static_cast<uint32_t>(s.redundant_pic_cnt));
  const int type = s.slice_type % 5;
  if (type == 1) w.flag(false);                             // direct_spatial_mv_pred_flag
  if (type == 0 || type == 1 || type == 3) w.flag(false);   // num_ref_idx_active_override_flag
  if (type != 2 && type != 4) w.flag(false);                // ref_pic_list_modification_flag_l0
  if (type == 1) w.flag(false);                             // ref_pic_list_modification_flag_l1
  if (s.nal_ref_idc != 0) {
    if (s.idr) {
      w.put(0, 2);
    } else {
      w.flag(false);
    }
  }
  w.se(0);  // slice_qp_delta
  w.put(0xA5A5, 16);  // some slice data
  const auto header = static_cast<uint8_t>(s.nal_ref_idc << 5 | (s.idr ? 5 : 1));
  return nal_unit(header, w.finish());
}

}  // namespace annexb
