// Writes the seed corpus of h265_syntax_fuzz into the folder named: a few
// streams of parameter sets, slice segments and SEI messages written with
// the unit writers of test_support/h265_units.h, in the fuzz target's
// chunks.
//   h265_syntax_fuzz_seeds DIR
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "test_bytes.h"
#include "h265_units.h"

namespace {

using namespace annexb;
using bytes = std::vector<uint8_t>;

constexpr uint8_t VPS_CHUNK = 0;
constexpr uint8_t SPS_CHUNK = 1;
constexpr uint8_t PPS_CHUNK = 2;
constexpr uint8_t SLICE_CHUNK = 3;
constexpr uint8_t SEI_CHUNK = 4 + 6 * 21;  // cut at half its length
constexpr uint8_t END_OF_SEQUENCE_CHUNK = 5;

void chunk(bytes* out, uint8_t kind, const bytes& body) {
  out->push_back(kind);
  out->push_back(static_cast<uint8_t>(body.size() & 0xFF));
  out->push_back(static_cast<uint8_t>(body.size() >> 8));
  out->insert(out->end(), body.begin(), body.end());
}

struct stream_writer {
  h265_sps_shape sps;
  h265_pps_shape pps;
  bytes out;

  // The VPS as vps gives it, of the SPS's sub-layers.
  stream_writer(const h265_sps_shape& s, const h265_pps_shape& p, h265_vps_shape vps = {}) : sps(s), pps(p) {
    vps.max_sub_layers = s.max_sub_layers;
    chunk(&out, VPS_CHUNK, h265_vps_rbsp(vps));
    chunk(&out, SPS_CHUNK, h265_sps_rbsp(s));
    chunk(&out, PPS_CHUNK, h265_pps_rbsp(p));
  }
  void slice(const h265_slice_shape& shape) {
    const h265_slice_shape s = following(shape, sps, pps);
    bytes body = {static_cast<uint8_t>(s.nal_type | s.temporal_id << 5)};
    const bytes rbsp = h265_slice_rbsp(s);
    body.insert(body.end(), rbsp.begin(), rbsp.end());
    chunk(&out, SLICE_CHUNK, body);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: h265_syntax_fuzz_seeds DIR\n");
    return 2;
  }
  std::vector<bytes> seeds;
  // A B-pyramid with its sets in the SPS, one predicted, and in the
  // headers; TemporalId 1 and a sub-layer non-reference picture.
  {
    const st_rps_shape p0 = {.s0 = {-4}};
    const st_rps_shape p1 = {.s0 = {-2}, .s1 = {2}, .used_s1 = {true}};
    stream_writer w({.max_sub_layers = 2,
                     .profile = {.sub_layer_profile_present = {true}, .sub_layer_level_present = {true}},
                     .max_dec_pic_buffering_minus1 = {4, 5},
                     .max_num_reorder_pics = {1, 2},
                     .st_rps = {p0, p1, {.predicted = true, .delta_rps = -1, .used = {true, false, true}}}},
                    {});
    w.slice({.nal_type = 19, .slice_type = 2});
    w.slice({.poc_lsb = 4, .from_sps = true, .st_rps_idx = 0});
    w.slice({.nal_type = 0, .slice_type = 0, .poc_lsb = 2, .from_sps = true, .st_rps_idx = 1});
    w.slice({.nal_type = 2, .temporal_id = 1, .slice_type = 0, .poc_lsb = 1, .st_rps = {.s0 = {-1}, .s1 = {1, 3}}});
    w.slice({.first_slice_segment_in_pic = false,
             .address = 40,
             .slice_type = 0,
             .poc_lsb = 1,
             .st_rps = {.predicted = true, .delta_idx_minus1 = 1, .delta_rps = 2, .used = {true, true, true}}});
    seeds.push_back(w.out);
  }
  // Open GOPs: a CRA picture, its RASL pictures, an end of sequence and a
  // CRA picture after it; POC lsb of 4 bits wrapping.
  {
    stream_writer w({.log2_max_poc_lsb = 4, .st_rps = {{.s0 = {-1}}}}, {.output_flag_present = true});
    w.slice({.nal_type = 21, .no_output_of_prior_pics = true, .slice_type = 2, .poc_lsb = 8});
    w.slice({.nal_type = 9, .pic_output = false, .poc_lsb = 6, .st_rps = {.s0 = {-6}, .s1 = {2}}});
    w.slice({.poc_lsb = 15, .from_sps = true});
    w.slice({.poc_lsb = 2, .from_sps = true});
    chunk(&w.out, END_OF_SEQUENCE_CHUNK, {});
    w.slice({.nal_type = 21, .slice_type = 2, .poc_lsb = 3});
    w.slice({.nal_type = 7, .poc_lsb = 1, .st_rps = {.s1 = {2}}});
    w.slice({.nal_type = 16, .slice_type = 2, .poc_lsb = 12});
    seeds.push_back(w.out);
  }
  // Long-term pictures, dependent segments, colour planes, extra bits.
  {
    stream_writer w({.chroma_format_idc = 3,
                     .separate_colour_plane = true,
                     .max_dec_pic_buffering_minus1 = {6},
                     .long_term_ref_pics_present = true,
                     .lt_poc_lsb = {0, 100, 200},
                     .lt_used = {true, false, true}},
                    {.dependent_slice_segments_enabled = true, .num_extra_slice_header_bits = 2});
    w.slice({.nal_type = 20, .slice_type = 2, .colour_plane_id = 1});
    w.slice({.colour_plane_id = 2,
             .poc_lsb = 30,
             .st_rps = {.s0 = {-1, -2}},
             .num_long_term_sps = 2,
             .long_term = {{.lt_idx_sps = 2, .msb_present = true, .delta_poc_msb_cycle = 1},
                           {.lt_idx_sps = 0},
                           {.poc_lsb = 17, .used = false, .msb_present = true, .delta_poc_msb_cycle = 2}}});
    w.slice({.first_slice_segment_in_pic = false, .dependent = true, .address = 12});
    seeds.push_back(w.out);
  }
  // Scaling lists, PCM, a VUI with the field flags and HRD parameters,
  // and the SEI of fields.
  {
    std::vector<scaling_list_shape> lists(20);
    lists[1] = {.coded = true, .deltas = {4, -3, 2}};
    lists[14] = {.coded = true, .dc_coef_minus8 = 12, .deltas = {1}};
    lists[19] = {.pred_matrix_id_delta = 1};
    stream_writer w({.profile = {.progressive_source = false, .interlaced_source = true},
                     .scaling_list_enabled = true,
                     .scaling_lists = lists,
                     .pcm = true,
                     .vui = true,
                     .aspect_ratio_idc = 255,
                     .video_signal = true,
                     .chroma_loc = {1, 1},
                     .field_seq = true,
                     .frame_field_info_present = true,
                     .default_display_window = true,
                     .timing_with_hrd = true},
                    {});
    chunk(&w.out, SEI_CHUNK, h265_sei_rbsp({h265_pic_timing(1), h265_recovery_point(-3, true, false)}));
    w.slice({.nal_type = 19, .slice_type = 2});
    chunk(&w.out, SEI_CHUNK, h265_sei_rbsp({sei_message(5, bytes(300, 0x55)), h265_pic_timing(2)}));
    w.slice({.poc_lsb = 1, .st_rps = {.s0 = {-1}}});
    chunk(&w.out, SEI_CHUNK, h265_sei_rbsp({h265_pic_timing(9), h265_recovery_point(127, false, true)}));
    seeds.push_back(w.out);
  }
  // A long SPS (3,147 bytes as a unit; the chunks' two length bytes hold
  // it): 7 sub-layers and HRD parameters for 32 CPBs, with pictures of
  // TemporalId up to 6.
  {
    stream_writer w(h265_long_hrd_sps(), {});
    w.slice({.nal_type = 19, .slice_type = 2});
    w.slice({.temporal_id = 6, .poc_lsb = 1, .st_rps = {.s0 = {-1}}});
    w.slice({.nal_type = 0, .temporal_id = 3, .slice_type = 0, .poc_lsb = 2, .st_rps = {.s0 = {-2}}});
    seeds.push_back(w.out);
  }
  // Each kind of picture rate in the HRD parameters, of a VCL buffer with
  // sub-picture parameters; a VPS with timing behind its layer sets.
  {
    stream_writer w({.max_sub_layers = 3,
                     .max_dec_pic_buffering_minus1 = {2, 3, 4},
                     .max_num_reorder_pics = {0, 1, 2},
                     .vui = true,
                     .timing_with_hrd = true,
                     .num_ticks_poc_diff_one = 2,
                     .nal_hrd = false,
                     .cpb_count = 3,
                     .hrd_rates = {{.general = false, .elemental_duration_minus1 = 1},
                                   {.general = false, .within_cvs = false, .low_delay = true},
                                   {.general = false, .within_cvs = false}}},
                    {.output_flag_present = true},
                    {.max_layer_id = 3, .num_layer_sets = 3, .timing = true, .num_units_in_tick = 1001,
                     .time_scale = 30000});
    w.slice({.nal_type = 21, .slice_type = 2});
    w.slice({.nal_type = 8, .slice_type = 0, .pic_output = false, .poc_lsb = 253, .st_rps = {.s0 = {-3}}});
    seeds.push_back(w.out);
  }
  return write_seed_files(argv[1], seeds) ? 0 : 1;
}
