// The reference pictures an H.265 decoder holds, as the reference picture
// sets (8.3.2) of the pictures it decoded leave them. Each picture's set
// names, by order count, every picture it or a later one may refer to; the
// decoder lets go of all others before it decodes the picture. So a
// picture may predict from the pictures its set names as used by it
// (StCurrBefore, StCurrAfter and the long-term ones marked used), and from
// no others.
//
// The model keeps, for each picture held, an id and a tag the caller
// chooses, so that one model can follow the stream and another the cut a
// decoder sees, and the two be compared picture by picture.
#pragma once

#include <cstdint>

#include "h265_syntax.h"

namespace annexb {

struct h265_held_picture {
  int32_t poc;  // PicOrderCntVal
  bool long_term;
  uint64_t picture;  // the caller's id
  uint8_t tag;       // the caller's
};

// A set names H265_MAX_DPB pictures at most; the picture being decoded is
// held beside them.
constexpr int H265_HELD_MAX = H265_MAX_DPB + 1;

struct h265_reference_model {
  h265_held_picture held[H265_HELD_MAX];
  int count;
};

// One entry of a picture's set, and the picture the model holds for it.
struct h265_rps_entry {
  bool used;   // the picture may refer to it (a Curr set), not only later ones
  bool found;  // the model holds a picture for it
  h265_held_picture held;  // with found
};

struct h265_rps_entries {
  int count;
  h265_rps_entry entries[H265_MAX_DPB];
};

void start_h265_references(h265_reference_model* model);

// The picture of order count poc, whose first slice segment is segment,
// is about to be decoded: its set is matched against what the model holds
// (long-term entries first, by their full count or by its lsb, then the
// short-term ones among the short-term pictures), what it names is kept,
// long-term as it says, and all else let go. An IRAP picture with
// NoRaslOutputFlag 1 (irap_no_rasl_output) lets go of everything first.
// *entries gets the set's entries in the order of the set: the long-term
// ones, then StCurrBefore, StCurrAfter and StFoll.
void apply_h265_rps(h265_reference_model* model, const h265_slice& segment, const h265_sps& sps, int32_t poc,
                    bool irap_no_rasl_output, h265_rps_entries* entries);

// The decoded picture is held as a short-term reference, until a later
// picture's set leaves it out. When the model is full (a set the stream
// broke), the oldest goes.
void hold_h265_picture(h265_reference_model* model, int32_t poc, uint64_t picture, uint8_t tag);

}  // namespace annexb
