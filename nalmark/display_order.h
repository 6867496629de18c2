// The order in which a decoder shows a stream's pictures, over the whole
// stream: each picture given in decode order, each shown one told with its
// place in output order, from 0.
//
// It is the output process of the standards, driven by the values the SPS
// gives: H.264 C.4.5.3 with the bumping of C.4.4, H.265 C.5.2.2 and
// C.5.2.3. A picture waits in the buffer until more pictures wait than the
// SPS's reorder bound allows (max_num_reorder_frames,
// sps_max_num_reorder_pics), or, in H.265, one has waited for
// SpsMaxLatencyPictures pictures: then the one of the lowest POC is shown.
// An IDR picture or an MMCO 5 (H.264), or an IRAP picture with
// NoRaslOutputFlag 1 (H.265), shows all that wait first, or drops them
// where NoOutputOfPriorPicsFlag is 1. A picture whose PicOutputFlag is 0
// never waits.
//
// The buffer fullness rule (no empty frame buffer) is left out: it needs
// the reference marking, and a conforming stream's reorder bound shows
// the same pictures in the same order, only later.
//
// An H.264 field pair is one picture: the first field waits as the pair's
// until the second comes, or the next picture shows there is none.
#pragma once

#include <cstdint>

namespace nalmark {

// The most pictures that wait: a decoded picture buffer holds 16, and the
// one just decoded joins them before the bumping.
constexpr int DISPLAY_WAITING_MAX = 17;

// What the output process needs of a picture, in decode order.
struct display_picture {
  uint64_t id = 0;  // the caller's name for it: its access unit
  int64_t poc = 0;
  bool output = true;  // PicOutputFlag
  // Shows (or drops, with discard_prior) every picture that waits before
  // this one joins them: an IDR picture or MMCO 5, an IRAP picture with
  // NoRaslOutputFlag 1.
  bool flush_before = false;
  bool discard_prior = false;
  // The second field of the pair begun by the picture given last: it
  // joins that picture, whose id and place it takes.
  bool second_field = false;
  bool first_field = false;  // an H.264 field that may begin a pair
  int reorder = -1;          // the SPS's bound, -1 when it has none
  uint32_t max_latency = 0;  // SpsMaxLatencyPictures, 0 for none
};

// Told of each picture shown, with its place in output order, and of each
// dropped unshown.
struct display_client {
  void* ctx;
  void (*shown)(void* ctx, uint64_t id, uint64_t display);
  void (*dropped)(void* ctx, uint64_t id);
};

struct display_waiting {
  uint64_t id;
  int64_t poc;
  uint32_t latency;  // pictures decoded after it (H.265's picture latency count)
};

// Starts empty.
struct display_order {
  display_waiting waiting[DISPLAY_WAITING_MAX] = {};
  int count = 0;
  uint64_t shown = 0;  // pictures shown so far: the next one's place
  // A first field waits for its pair before the bound is applied: the
  // bound and latency it came with.
  bool field_open = false;
  int open_reorder = -1;
  uint32_t open_max_latency = 0;
};

// Gives the next picture in decode order.
void display_add(display_order* order, const display_picture& picture, display_client client);

// Shows the waiting picture of the lowest POC ahead of its time (the
// caller can hold no more), if one waits. Returns whether one did.
bool display_bump(display_order* order, display_client client);

// The stream ended: shows all that wait.
void display_flush(display_order* order, display_client client);

}  // namespace nalmark
