// The reference pictures of an H.264 stream as a decoder holds them: the
// marking after each picture (8.2.5: sliding window, memory management
// operations, long-term frames, and the non-existing frames of a frame_num
// gap), and the reference lists each slice builds from them (8.2.4: the
// initial lists of frames and of fields, ref_pic_list_modification, and the
// cut to num_ref_idx_active). A picture may predict from whatever its
// final lists hold, and from nothing else.
//
// The model follows whichever pictures it is given: all of a stream's, as
// its encoder saw them, or only those a cut keeps, as the cut's decoder
// will see them. Pictures are named by an id the caller gives (an access
// unit number), which the lists give back. The headers are untrusted: a
// list or an operation that names a picture the model does not hold names
// none, and the model never holds more than H264_MAX_REFERENCE_FRAMES frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "h264_syntax.h"

namespace annexb {

// Frames a DPB holds as references: max_num_ref_frames is at most 16.
constexpr int H264_MAX_REFERENCE_FRAMES = 16;
constexpr uint64_t H264_NO_PICTURE = UINT64_MAX;  // the picture of a non-existing frame
constexpr int64_t H264_NO_COUNT = INT64_MIN;      // the order count of a non-existing frame with none

// Fields of a frame store, as bits; a frame is both.
constexpr uint8_t H264_FIELD_TOP = 1;
constexpr uint8_t H264_FIELD_BOTTOM = 2;
constexpr uint8_t H264_FIELD_BOTH = 3;

// A frame store that holds reference fields: a frame, a complementary
// field pair, or a single field (present tells which fields it holds).
struct h264_reference_frame {
  uint64_t picture[2];  // the picture of the top and of the bottom field (one id for a frame)
  uint8_t tag[2];       // the caller's bits for each field's picture
  uint32_t frame_num;
  uint32_t long_term_frame_idx;  // when a field is long-term
  int64_t poc[2];                // TopFieldOrderCnt, BottomFieldOrderCnt
  uint8_t present;               // FIELD_* bits: the fields decoded
  uint8_t short_term;            // the fields marked used for short-term reference
  uint8_t long_term;             // the fields marked used for long-term reference
};

struct h264_reference_model {
  h264_reference_frame frames[H264_MAX_REFERENCE_FRAMES];
  int frame_count;                 // frames[0, frame_count) hold a reference field each
  int max_long_term_frame_idx;     // MaxLongTermFrameIdx; -1 for "no long-term frame indices"
  bool have_reference;             // a reference picture was marked: prev_ref_frame_num holds
  uint32_t prev_ref_frame_num;     // PrevRefFrameNum (0 after MMCO 5)
  // The last picture given was a reference field whose frame store is
  // first_field (a frames index), and no second field has joined it yet.
  int first_field;
};

// An entry of a reference list: a frame (fields H264_FIELD_BOTH) or a field of
// a frame store, or no picture at all (frame -1).
struct h264_reference_entry {
  int frame;
  uint8_t fields;
};

struct h264_reference_lists {
  int count[2];  // num_ref_idx_active of RefPicList0 and RefPicList1
  h264_reference_entry entries[2][H264_MAX_LIST_REFERENCES];
};

void start_h264_references(h264_reference_model* model);

// The picture whose first slice is `slice` is about to be decoded: a gap in
// frame_num before it is filled with non-existing frames (8.2.5.2), as
// decoders do whether or not the SPS allows gaps.
void begin_h264_reference_picture(h264_reference_model* model, const h264_slice& slice, const h264_sps& sps);

// The lists of a slice of the picture being decoded, order its counts.
void build_h264_reference_lists(const h264_reference_model& model, const h264_slice& slice, const h264_sps& sps,
                                const h264_picture_order& order, h264_reference_lists* lists);

// The picture being decoded, named `picture`, with the caller's bits `tag`:
// marks the references after it (8.2.5.1), with its first slice.
void mark_h264_reference_picture(h264_reference_model* model, const h264_slice& slice, const h264_sps& sps,
                                 const h264_picture_order& order, uint64_t picture, uint8_t tag);

// The pictures an entry stands for: one, or the two of a field pair, or
// none (H264_NO_PICTURE) for no picture or a non-existing frame. Returns how
// many it filled in, with their tags.
int h264_entry_pictures(const h264_reference_model& model, const h264_reference_entry& entry, uint64_t pictures[2],
                        uint8_t tags[2]);

}  // namespace annexb
