// Writes the seed corpus of h264_syntax_fuzz into the folder named: a few
// streams of parameter sets and slices written with the unit writers, SEI
// messages and escaped payloads, each in the fuzz target's chunks.
//   h264_syntax_fuzz_seeds DIR
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "test_bytes.h"
#include "h264_units.h"

namespace {

using namespace annexb;
using bytes = std::vector<uint8_t>;

constexpr uint8_t SPS_CHUNK = 0;
constexpr uint8_t PPS_CHUNK = 1;
constexpr uint8_t SLICE_CHUNK = 2;
constexpr uint8_t SEI_CHUNK = 3 + 6 * 21;  // cut at half its length
constexpr uint8_t UNESCAPE_CHUNK = 5;

void chunk(bytes* out, uint8_t kind, const bytes& body) {
  out->push_back(kind);
  out->push_back(static_cast<uint8_t>(std::min<size_t>(body.size(), 255)));
  out->insert(out->end(), body.begin(), body.begin() + static_cast<long>(std::min<size_t>(body.size(), 255)));
}

void slice(bytes* out, slice_shape s, const sps_shape& sps, const pps_shape& pps) {
  s = following(s, sps, pps);
  bytes body = {static_cast<uint8_t>(s.nal_ref_idc << 5 | (s.idr ? 1 : 0))};
  const bytes rbsp = slice_rbsp(s);
  body.insert(body.end(), rbsp.begin(), rbsp.end());
  chunk(out, SLICE_CHUNK, body);
}

bytes stream(const sps_shape& sps, const pps_shape& pps, const std::vector<slice_shape>& slices) {
  bytes out;
  chunk(&out, SPS_CHUNK, sps_rbsp(sps));
  chunk(&out, PPS_CHUNK, pps_rbsp(pps));
  for (const slice_shape& s : slices) slice(&out, s, sps, pps);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: h264_syntax_fuzz_seeds DIR\n");
    return 2;
  }
  const std::vector<mmco> mmco5 = {{.operation = 1, .operands = {0}}, {.operation = 5}};
  std::vector<bytes> seeds;
  seeds.push_back(stream({}, {},
                         {{.idr = true, .slice_type = 7},
                          {.frame_num = 1, .poc_lsb = 4},
                          {.nal_ref_idc = 0, .slice_type = 6, .frame_num = 2, .poc_lsb = 2},
                          {.frame_num = 2, .poc_lsb = 8, .mmcos = mmco5},
                          {.frame_num = 1, .poc_lsb = 4}}));
  seeds.push_back(stream({.log2_max_frame_num = 5, .poc_type = 1, .offset_for_non_ref_pic = -3,
                          .offset_for_top_to_bottom_field = 1, .offset_for_ref_frame = {4, 6}, .frame_mbs_only = false},
                         {.bottom_field_pic_order_in_frame_present = true, .redundant_pic_cnt_present = true},
                         {{.idr = true, .slice_type = 7, .frame_num = 0, .idr_pic_id = 3, .redundant_pic_cnt = 0},
                          {.frame_num = 1, .field = 1, .delta_poc = {1, 0}, .redundant_pic_cnt = 0},
                          {.frame_num = 1, .field = 2, .redundant_pic_cnt = 0},
                          {.frame_num = 2, .delta_poc = {-2, 3}, .redundant_pic_cnt = 1, .mmcos = mmco5}}));
  seeds.push_back(stream({.profile_idc = 244, .chroma_format_idc = 3, .separate_colour_plane = true,
                          .scaling_matrix = true, .scaling_lists = {{3, -11}, {}, {}, {}, {}, {}, {1, 1, -10}},
                          .poc_type = 2},
                         {.num_ref_idx_default = {3, 2}, .weighted_pred = true, .weighted_bipred_idc = 1},
                         {{.idr = true, .slice_type = 7, .colour_plane_id = 0},
                          {.colour_plane_id = 1, .frame_num = 1, .list_modification = {{0, 1, 2, 0, 3}, {}},
                           .mmcos = mmco5},
                          {.slice_type = 1, .colour_plane_id = 2, .frame_num = 2, .num_ref_idx_active_minus1 = {1, 1},
                           .list_modification = {{1, 0, 3}, {0, 2, 3}}}}));
  seeds.push_back(stream({.profile_idc = 100, .log2_max_poc_lsb = 16},
                         {.num_slice_groups = 3, .slice_group_map_type = 6, .weighted_bipred_idc = 1},
                         {{.idr = true, .slice_type = 7, .poc_lsb = 65535},
                          {.slice_type = 6, .frame_num = 1, .poc_lsb = 2, .luma_weight = -128}}));
  // Counts at the ends of the 32 bits: offset_for_ref_frame 2^31 - 1, a
  // frame_num that counts down, a large delta_pic_order_cnt_bottom.
  seeds.push_back(stream({.log2_max_frame_num = 16, .poc_type = 1, .offset_for_non_ref_pic = -2147483647,
                          .offset_for_top_to_bottom_field = 1, .offset_for_ref_frame = {2147483647}},
                         {},
                         {{.idr = true, .slice_type = 7},
                          {.frame_num = 1},
                          {.nal_ref_idc = 0, .frame_num = 2, .delta_poc = {-1, 0}},
                          {.frame_num = 65535},
                          {.frame_num = 65534}}));
  seeds.push_back(stream({.log2_max_poc_lsb = 16}, {.bottom_field_pic_order_in_frame_present = true},
                         {{.idr = true, .slice_type = 7},
                          {.frame_num = 1, .poc_lsb = 32768, .delta_poc_bottom = 2147483647},
                          {.frame_num = 2, .poc_lsb = 0, .delta_poc_bottom = -2147483647}}));
  bytes sei;
  chunk(&sei, SEI_CHUNK, {0x06, 0x01, 0x84, 0x80});
  chunk(&sei, SEI_CHUNK, {0x80, 0x01, 0xAA, 0x06, 0x01, 0x84});
  bytes long_sei = {0xFF, 0x2D, 0xC8};  // payload type 300, size 200
  long_sei.resize(long_sei.size() + 200, 0x55);
  long_sei.insert(long_sei.end(), {0x06, 0x02, 0x10, 0x10});
  chunk(&sei, SEI_CHUNK, long_sei);
  seeds.push_back(sei);
  // x264's interlaced VUI, with an HRD, and picture timing SEI laid out by
  // it and by none.
  const sps_shape timed{.profile_idc = 100, .level_idc = 21, .max_num_ref_frames = 4, .frame_mbs_only = false,
                        .mb_adaptive_frame_field = true, .num_units_in_tick = 1001, .time_scale = 60000,
                        .cpb_removal_delay_length = 13, .dpb_output_delay_length = 7, .pic_struct_present = true,
                        .max_num_reorder_frames = 2};
  bytes timing = stream(timed, {}, {{.idr = true, .slice_type = 7}});
  chunk(&timing, SEI_CHUNK, h264_pic_timing(timed, 2, 4, 3));
  chunk(&timing, SEI_CHUNK, concat({h264_pic_timing({}, 0, 0, 1), sei_message(6, {0x84})}));
  seeds.push_back(timing);
  bytes escaped;
  chunk(&escaped, UNESCAPE_CHUNK, {0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x01, 0x03, 0x00, 0x00, 0x03});
  const unit_bytes_t unit = slice_unit({.idr = true, .slice_type = 7, .poc_lsb = 0});
  chunk(&escaped, UNESCAPE_CHUNK, bytes(unit.begin() + 4, unit.end()));
  seeds.push_back(escaped);
  return write_seed_files(argv[1], seeds) ? 0 : 1;
}
