#include "display_tracker.h"

#include <algorithm>

namespace nalmark {

using namespace annexb;

namespace {

display_place& place_at(display_tracker* tracker, uint64_t k) { return tracker->places[k % DISPLAY_RING]; }

// The output process names a picture by its access unit's number.
void on_shown(void* ctx, uint64_t id, uint64_t display) {
  auto* tracker = static_cast<display_tracker*>(ctx);
  display_place& p = place_at(tracker, id);
  if (p.number != id || p.state != DISPLAY_WAITING) return;
  p.state = DISPLAY_SHOWN;
  p.display = display;
  // Once a picture shown has no duration, the times of those after it
  // are not known.
  if (tracker->clock_known && p.duration.scale != 0) {
    p.pts = tracker->clock.scale != 0 ? tracker->clock : media_time{0, p.duration.scale};
    if (!add_media_time(&tracker->clock, p.duration)) tracker->clock_known = false;
  } else {
    tracker->clock_known = false;
    p.pts = {};
  }
}

void on_dropped(void* ctx, uint64_t id) {
  display_place& p = place_at(static_cast<display_tracker*>(ctx), id);
  if (p.number == id && p.state == DISPLAY_WAITING) p.state = DISPLAY_NONE;
}

display_client client_of(display_tracker* tracker) { return {tracker, on_shown, on_dropped}; }

// What the output process needs of the picture of access unit k.
display_picture display_picture_of(stream_codec codec, uint64_t k, const picture_info& p, bool second_field,
                                   bool first_picture) {
  display_picture d;
  d.id = k;
  d.poc = p.poc;
  d.output = p.pic_output;
  d.reorder = p.reorder;
  d.max_latency = p.max_latency_pictures;
  if (codec == CODEC_H265) {
    // An IRAP picture with NoRaslOutputFlag 1 after the first: a CRA
    // picture (after an end of sequence) drops what waits (C.5.2.2).
    const bool irap = h265_is_idr(p.h265_type) || h265_is_cra(p.h265_type) || h265_is_bla(p.h265_type);
    d.flush_before = irap && p.no_rasl_output && !first_picture;
    d.discard_prior = h265_is_cra(p.h265_type) || p.no_output_of_prior_pics;
  } else {
    d.flush_before = (p.idr || p.mmco5) && !first_picture;
    d.discard_prior = p.idr && p.no_output_of_prior_pics;
    d.second_field = second_field;
    d.first_field = !second_field && (p.structure == STRUCTURE_TOP_FIELD || p.structure == STRUCTURE_BOTTOM_FIELD);
  }
  return d;
}

}  // namespace

bool add_media_time(media_time* t, media_time d) {
  uint64_t units = t->units;
  if (t->scale != 0 && t->scale != d.scale) {
    // Only where the rate changes, between two streams joined.
    const long double scaled = static_cast<long double>(t->units) * d.scale / t->scale + 0.5L;
    if (!(scaled < 18446744073709551616.0L)) return false;  // 2^64
    units = static_cast<uint64_t>(scaled);
  }
  if (units > UINT64_MAX - d.units) return false;
  *t = {units + d.units, d.scale};
  return true;
}

media_time picture_duration(stream_codec codec, const picture_info& p, picture_rate rate) {
  if (codec == CODEC_H265) {
    // A picture is one period of the rate, or ticks_per_picture ticks;
    // frame doubling and tripling (pic_struct 7, 8) show it two or three.
    const uint64_t times = p.pic_struct == 7 ? 2 : p.pic_struct == 8 ? 3 : 1;
    if (rate.num != 0) return {times * rate.den, rate.num};
    if (p.num_units_in_tick == 0 || p.time_scale == 0) return {};
    return {times * p.num_units_in_tick * static_cast<uint64_t>(std::max(p.ticks_per_picture, 1)), p.time_scale};
  }
  // H.264 counts in field periods, two to a frame: DeltaTfiDivisor of
  // Table E-6 for the pic_struct, else 2 for a frame and 1 for a field.
  static const uint64_t DELTA_TFI_DIVISOR[] = {2, 1, 1, 2, 2, 3, 3, 4, 6};
  const bool field = p.structure == STRUCTURE_TOP_FIELD || p.structure == STRUCTURE_BOTTOM_FIELD;
  const uint64_t ticks = p.pic_struct >= 0 && p.pic_struct <= 8 ? DELTA_TFI_DIVISOR[p.pic_struct] : field ? 1 : 2;
  if (rate.num != 0) return {ticks * rate.den, 2 * static_cast<uint64_t>(rate.num)};
  if (p.num_units_in_tick == 0 || p.time_scale == 0) return {};
  return {ticks * p.num_units_in_tick, p.time_scale};
}

uint64_t rounded_microseconds(media_time t) {
  // The remainder is below the scale, under 2^34: its product with a
  // million stays within 64 bits.
  return t.units / t.scale * 1000000 + (t.units % t.scale * 1000000 + t.scale / 2) / t.scale;
}

void track_access_unit(display_tracker* tracker, const picture_info* picture) {
  const uint64_t k = tracker->received++;
  display_place& place = place_at(tracker, k);
  place = display_place{};
  place.number = k;
  if (picture == nullptr || !picture->poc_known) return;
  const picture_info& p = *picture;
  place.duration = picture_duration(tracker->codec, p, tracker->rate);
  // The second field of a pair: its time goes with the first's, which it
  // is shown with.
  place.second_field = tracker->codec == CODEC_H264 && p.completes_pair && k > 0;
  if (place.second_field) {
    display_place& first = place_at(tracker, k - 1);
    if (first.state == DISPLAY_WAITING && first.duration.scale == place.duration.scale) {
      first.duration.units += place.duration.units;
    }
  }
  place.state = place.second_field ? DISPLAY_NONE : DISPLAY_WAITING;
  const bool first_picture = !tracker->pictures_seen;
  tracker->pictures_seen = true;
  display_add(&tracker->order, display_picture_of(tracker->codec, k, p, place.second_field, first_picture),
              client_of(tracker));
}

const display_place* settle_next_place(display_tracker* tracker, bool all) {
  const uint64_t k = tracker->settled;
  if (k == tracker->received) return nullptr;
  if (all) display_flush(&tracker->order, client_of(tracker));
  display_place& p = place_at(tracker, k);
  // The ring must keep room for the next access unit.
  if (tracker->received - k >= DISPLAY_RING - 1) {
    while (p.state == DISPLAY_WAITING && display_bump(&tracker->order, client_of(tracker))) {
    }
  }
  if (p.state == DISPLAY_WAITING) return nullptr;
  if (p.second_field) {
    // Shown with its first field, the access unit before.
    const display_place& first = place_at(tracker, k - 1);
    p.state = first.state;
    p.display = first.display;
    p.pts = first.pts;
  }
  tracker->settled++;
  return &p;
}

}  // namespace nalmark
