#include "h264_references.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace annexb {
namespace {

// A picture as the model is given it: its first slice's header and its
// counts. Pictures are named by their place in the sequence.
struct picture {
  h264_slice slice;
  h264_picture_order order;
};

h264_sps sps_with(int max_num_ref_frames) {
  h264_sps sps{};
  sps.valid = true;
  sps.log2_max_frame_num = 4;
  sps.max_num_ref_frames = max_num_ref_frames;
  return sps;
}

// type: 'I' (an IDR picture when frame_num is 0 and idr), 'P' or 'B'; field
// 0 frame, 1 top, 2 bottom; refs the active list lengths.
picture pic(char type, uint32_t frame_num, int64_t poc, int nal_ref_idc = 2, int field = 0, int refs0 = 1,
            int refs1 = 1, bool idr = false) {
  picture p{};
  p.slice.nal_ref_idc = nal_ref_idc;
  p.slice.nal_unit_type = idr ? H264_IDR_SLICE : H264_SLICE;
  p.slice.slice_type = type == 'P' ? 0 : type == 'B' ? 1 : 2;
  p.slice.frame_num = frame_num;
  p.slice.field_pic = field != 0;
  p.slice.bottom_field = field == 2;
  p.slice.references.references_read = true;
  p.slice.references.num_ref_idx_active[0] = type == 'I' ? 0 : refs0;
  p.slice.references.num_ref_idx_active[1] = type == 'B' ? refs1 : 0;
  p.order = {poc, field == 2 ? 0 : poc, field == 1 ? 0 : poc};
  return p;
}

picture idr(int field = 0) { return pic('I', 0, 0, 3, field, 0, 0, true); }

// Feeds the pictures before the last to a model, and gives the last one's
// lists as the pictures they name: "3" for picture 3, "-" for none or a
// non-existing frame, "3+4" for a field pair.
std::string lists_of(const std::vector<picture>& pictures, const h264_sps& sps) {
  h264_reference_model model;
  start_h264_references(&model);
  for (size_t n = 0; n + 1 < pictures.size(); n++) {
    begin_h264_reference_picture(&model, pictures[n].slice, sps);
    mark_h264_reference_picture(&model, pictures[n].slice, sps, pictures[n].order, n, 0);
  }
  const picture& last = pictures.back();
  begin_h264_reference_picture(&model, last.slice, sps);
  h264_reference_lists lists{};
  build_h264_reference_lists(model, last.slice, sps, last.order, &lists);
  std::string out;
  for (int list = 0; list < 2; list++) {
    if (list == 1 && lists.count[1] == 0) break;
    out += list == 0 ? "" : " | ";
    for (int i = 0; i < lists.count[list]; i++) {
      uint64_t ids[2];
      uint8_t tags[2];
      const int n = h264_entry_pictures(model, lists.entries[list][i], ids, tags);
      std::string entry;
      for (int k = 0; k < n; k++) entry += (k ? "+" : "") + (ids[k] == H264_NO_PICTURE ? "-" : std::to_string(ids[k]));
      out += (i ? " " : "") + (n == 0 ? "-" : entry);
    }
  }
  return out;
}

// A table row: the pictures, and lists_of the last one.
struct list_case {
  const char* name;
  std::vector<picture> pictures;
  const h264_sps& sps;
  const char* lists;
};

void add_mmcos(picture* p, std::vector<h264_memory_operation> ops) {
  p->slice.references.adaptive_marking = true;
  p->slice.references.mmco_count = static_cast<int>(ops.size());
  for (size_t k = 0; k < ops.size(); k++) p->slice.references.mmcos[k] = ops[k];
}

void add_modifications(picture* p, int list, std::vector<h264_list_modification> mods) {
  p->slice.references.modification_count[list] = static_cast<int>(mods.size());
  for (size_t k = 0; k < mods.size(); k++) p->slice.references.modifications[list][k] = mods[k];
}

h264_memory_operation unmark_short(uint32_t difference_minus1) { return {1, difference_minus1, 0, 0, 0}; }
h264_memory_operation make_long(uint32_t difference_minus1, uint32_t idx) { return {3, difference_minus1, 0, idx, 0}; }
h264_memory_operation own_long(uint32_t idx) { return {6, 0, 0, idx, 0}; }
h264_memory_operation reset_all() { return {5, 0, 0, 0, 0}; }

TEST(References, FrameListsFollowTheMarking) {
  const h264_sps two = sps_with(2);
  const h264_sps four = sps_with(4);
  // frame_num in 2 bits, to wrap soon.
  h264_sps short_frame_num = sps_with(3);
  short_frame_num.log2_max_frame_num = 2;
  picture modified = pic('P', 3, 6, 2, 0, 2);
  add_modifications(&modified, 0, {{0, 1}});  // picNum 3 - 2 = 1 first
  // After frame_num wraps at 16: 0 - 3 names frame_num 13 (PicNum -3),
  // then 13 + 1 frame_num 14: each counts on from the one before.
  std::vector<picture> wrapped = {idr()};
  for (uint32_t n = 1; n < 16; n++) wrapped.push_back(pic('P', n, 2 * n));
  picture across = pic('P', 0, 32, 2, 0, 3);
  add_modifications(&across, 0, {{0, 2}, {1, 0}});
  wrapped.push_back(across);
  // An IDR picture kept as long-term index 0, which the window passes by.
  picture long_idr = idr();
  long_idr.slice.references.long_term_reference = true;
  // A frame whose bottom field comes later (top 4, bottom 10): a B frame
  // at 6 sees it below, at its smaller count.
  picture late_bottom = pic('P', 1, 4);
  late_bottom.order.bottom = 10;
  picture unmarking = pic('P', 2, 4);
  add_mmcos(&unmarking, {unmark_short(0)});  // picture 1 goes
  picture to_long = pic('P', 2, 4);
  add_mmcos(&to_long, {make_long(1, 0)});  // the IDR becomes long-term 0
  picture own = pic('P', 1, 2);
  add_mmcos(&own, {own_long(2)});
  picture reset = pic('P', 2, 4);
  add_mmcos(&reset, {reset_all()});
  reset.slice.mmco5 = true;  // as the header reader says it
  const list_case cases[] = {
      {"P: the newest first", {idr(), pic('P', 1, 2), pic('P', 2, 4, 2, 0, 2)}, four, "1 0"},
      {"the sliding window drops the oldest", {idr(), pic('P', 1, 2), pic('P', 2, 4), pic('P', 3, 6, 2, 0, 2)}, two,
       "2 1"},
      {"non-reference pictures are not held", {idr(), pic('P', 1, 2, 0), pic('P', 1, 4, 2, 0, 2)}, four, "0 -"},
      {"frame_num wraps", {idr(), pic('P', 1, 2), pic('P', 2, 4), pic('P', 3, 6), pic('P', 0, 8, 2, 0, 3)},
       short_frame_num, "3 2 1"},
      {"B: below the current count first in list 0, above first in list 1",
       {idr(), pic('P', 1, 8), pic('P', 2, 4), pic('B', 3, 2, 2, 0, 3, 3)}, four, "0 2 1 | 2 1 0"},
      {"B: a list 1 equal to list 0 swaps its first two",
       {idr(), pic('P', 1, 2), pic('B', 2, 6, 2, 0, 2, 2)}, four, "1 0 | 0 1"},
      {"a modification moves a picture to the front", {idr(), pic('P', 1, 2), pic('P', 2, 4), modified}, four,
       "1 2"},
      {"modifications count on from the last, across the wrap", wrapped, four, "13 14 15"},
      {"MMCO 1 unmarks a picture", {idr(), pic('P', 1, 2), unmarking, pic('P', 3, 6, 2, 0, 3)}, four, "2 0 -"},
      {"MMCO 3: a long-term picture follows the short-term ones",
       {idr(), pic('P', 1, 2), to_long, pic('P', 3, 6, 2, 0, 3)}, four, "2 1 0"},
      {"MMCO 6: the picture itself long-term", {idr(), own, pic('P', 2, 4), pic('P', 3, 6, 2, 0, 3)}, four,
       "2 0 1"},
      {"MMCO 5 leaves only the picture itself", {idr(), pic('P', 1, 2), reset, pic('P', 1, 2, 2, 0, 2)}, four,
       "2 -"},
      {"a frame_num gap leaves non-existing frames",
       {idr(), pic('P', 1, 2), pic('P', 4, 8, 2, 0, 4)}, four, "- - 1 0"},
      {"a non-reference picture fills the gap before it once",
       {idr(), pic('P', 1, 2), pic('P', 3, 6, 0), pic('P', 3, 6, 2, 0, 3)}, four, "- 1 0"},
      // ffmpeg counts the non-existing frame 2 after the newest
      // short-term frame before it (8 + 2), as the standard leaves open.
      {"a B slice's lists order a non-existing frame by the count ffmpeg gives it",
       {idr(), pic('P', 1, 8), pic('P', 3, 4), pic('B', 4, 2, 0, 0, 3, 3)}, four, "0 2 1 | 2 1 -"},
      {"B: a frame's count is the smaller of its fields'",
       {idr(), late_bottom, pic('P', 2, 12), pic('B', 3, 6, 0, 0, 2, 2)}, four, "1 0 | 2 1"},
      {"a long-term IDR picture stays past the window",
       {long_idr, pic('P', 1, 2), pic('P', 2, 4), pic('P', 3, 6, 2, 0, 2)}, two, "2 0"},
      {"a long gap leaves only non-existing frames", {idr(), pic('P', 1, 2), pic('P', 9, 18, 2, 0, 3)}, two, "- - -"},
      {"fields: the same parity first, then the pair's other field, the newest frame first",
       {idr(1), pic('P', 0, 1, 2, 2), pic('P', 1, 4, 2, 1, 3)}, four, "0 1 -"},
      {"fields: the second field refers to its first field",
       {idr(1), pic('P', 0, 1, 2, 2), pic('P', 1, 4, 2, 1), pic('P', 1, 5, 2, 2, 3)}, four, "1 2 0"},
      {"a frame refers to a field pair as one frame", {idr(1), pic('P', 0, 1, 2, 2), pic('P', 1, 4, 2, 0, 1)}, four,
       "0+1"},
  };
  for (const auto& c : cases) EXPECT_EQ(lists_of(c.pictures, c.sps), c.lists) << c.name;
}

h264_memory_operation max_long_term(uint32_t plus1) { return {4, 0, 0, 0, plus1}; }

// Fields and long-term indices. Pictures 0 and 1 are an IDR field pair
// (frame_num 0) in each case; 't' and 'b' below name a P field of frame_num
// n and order count c.
TEST(References, FieldListsAndLongTermIndices) {
  const h264_sps one = sps_with(1);
  const h264_sps four = sps_with(4);
  auto top = [](uint32_t n, int64_t c, int refs = 1, int ref_idc = 2) { return pic('P', n, c, ref_idc, 1, refs); };
  auto bottom = [](uint32_t n, int64_t c, int refs = 1, int ref_idc = 2) { return pic('P', n, c, ref_idc, 2, refs); };
  // A B field pair of frame_num 2 whose fields share order count 4, after
  // the pair of frame_num 1 (counts 8, 9): list 0 takes the first field,
  // at the current count, before the pairs above.
  picture b_first = pic('B', 2, 4, 1, 1);
  picture b_second = pic('B', 2, 4, 1, 2, 3, 3);
  // Top field 2 of frame_num 1 makes the IDR's top field long-term 0 (PicNum
  // 3 - 2), its bottom field 3 the IDR's bottom field (PicNum 3 - 2) too,
  // into the same index; then field 4 of frame_num 2 gives index 0 to field
  // 2, and the IDR pair loses both fields.
  picture to_long_top = top(1, 4);
  add_mmcos(&to_long_top, {make_long(1, 0)});
  picture to_long_bottom = bottom(1, 5);
  add_mmcos(&to_long_bottom, {make_long(1, 0)});
  // Top field 4 moves bottom field 3 (PicNum 5 - 3) to the front; top
  // field 2 of its pair stays in the list.
  picture other_parity_first = top(2, 8, 3);
  add_modifications(&other_parity_first, 0, {{0, 2}});
  picture reassign = top(2, 8);
  add_mmcos(&reassign, {make_long(1, 0)});
  // Long-term frames 1 (index 0) and 2 (index 1); MMCO 4 keeps index 0 only.
  // Or frame 2 takes index 0 from frame 1.
  picture long0 = pic('P', 1, 2);
  add_mmcos(&long0, {own_long(0)});
  picture long1 = pic('P', 2, 4);
  add_mmcos(&long1, {own_long(1)});
  picture limit = pic('P', 3, 6);
  add_mmcos(&limit, {max_long_term(1)});
  picture retake = pic('P', 2, 4);
  add_mmcos(&retake, {own_long(0)});
  const list_case cases[] = {
      // Frame_num 1 has a top field only (its bottom field is no
      // reference): the bottom turn passes to the IDR's bottom field.
      {"fields alternate parity, skipping a store without the field",
       {idr(1), bottom(0, 1), top(1, 4), bottom(1, 5, 1, 0), top(2, 8, 4)}, four, "2 1 0 -"},
      {"B fields: at the current count in list 0, parities alternating",
       {idr(1), bottom(0, 1), top(1, 8), bottom(1, 9), b_first, b_second}, four, "1 4 3 | 3 2 1"},
      {"a modification moves one field of a pair",
       {idr(1), bottom(0, 1), top(1, 4), bottom(1, 5), other_parity_first}, four, "3 2 0"},
      {"the second field does not slide its first field out",
       {idr(1), bottom(0, 1), pic('P', 1, 4)}, one, "0+1"},
      {"MMCO 3 on fields: a pair joins one index, which a later field takes",
       {idr(1), bottom(0, 1), to_long_top, to_long_bottom, reassign, bottom(2, 9), top(3, 12, 4)}, four,
       "4 5 3 2"},
      {"long-term frames by index, lowest first", {idr(), long0, long1, pic('P', 3, 6, 2, 0, 3)}, four, "0 1 2"},
      {"MMCO 4 drops the indices above its limit",
       {idr(), long0, long1, limit, pic('P', 4, 8, 2, 0, 3)}, four, "3 0 1"},
      {"MMCO 6 takes the index from the frame that held it", {idr(), long0, retake, pic('P', 3, 6, 2, 0, 3)}, four,
       "0 2 -"},
  };
  for (const auto& c : cases) EXPECT_EQ(lists_of(c.pictures, c.sps), c.lists) << c.name;
}

// A list longer than the pictures held has no picture at its end; the
// model never holds more frames than a DPB, whatever the headers ask.
TEST(References, HostileHeadersStayWithinTheModel) {
  h264_sps sps = sps_with(16);
  std::vector<picture> pictures = {idr()};
  for (uint32_t n = 1; n < 40; n++) {
    picture p = pic('P', n % 16, 2 * n, 2, 0, 32);
    add_modifications(&p, 0, {{2, 7}, {0, 30}, {1, 5}});  // a long-term picture that is not there, and far picNums
    pictures.push_back(p);
  }
  h264_reference_model model;
  start_h264_references(&model);
  for (size_t n = 0; n < pictures.size(); n++) {
    begin_h264_reference_picture(&model, pictures[n].slice, sps);
    h264_reference_lists lists{};
    build_h264_reference_lists(model, pictures[n].slice, sps, pictures[n].order, &lists);
    for (int i = 0; i < lists.count[0]; i++) EXPECT_LT(lists.entries[0][i].frame, model.frame_count);
    mark_h264_reference_picture(&model, pictures[n].slice, sps, pictures[n].order, n, 0);
    EXPECT_LE(model.frame_count, H264_MAX_REFERENCE_FRAMES);
  }
}

}  // namespace
}  // namespace annexb
