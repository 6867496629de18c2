#include "cut_watch.h"

#include <algorithm>

#include "cut_watch_codecs.h"

namespace nalmark {

using namespace annexb;

cut_warning* note(kept_in_mode* m, cut_warning_kind kind, int mode, uint64_t access_unit) {
  cut_warning& w = m->open[kind];
  if (!m->said[kind]) {
    m->said[kind] = true;
    w = cut_warning{};
    w.kind = kind;
    w.mode = mode;
    w.access_unit = access_unit;
    w.dropped = kind == WARN_REFERENCE_LOST ? m->dropped_since_whole : m->dropped;
  }
  w.count++;
  w.fresh_follows = false;  // until an IDR or BLA picture follows this one
  // Field pairs are found in output order, which may run back in stream
  // order: the last is the latest in stream order.
  w.last = std::max(w.last, access_unit);
  return &w;
}

namespace {

// Access unit `access_unit` is dropped: it ends the last run, or begins
// one.
void add_dropped_run(dropped_runs* d, uint64_t access_unit) {
  const bool extends = d->count > 0 && d->end == access_unit;
  d->end = access_unit + 1;
  if (extends) {
    if (d->count <= DROPPED_RUNS_KEPT) d->runs[d->count - 1].last = access_unit;
    return;
  }
  if (d->count < DROPPED_RUNS_KEPT) d->runs[d->count] = {access_unit, access_unit};
  d->count++;
}

void add_dropped(kept_in_mode* m, uint64_t access_unit) {
  add_dropped_run(&m->dropped, access_unit);
  add_dropped_run(&m->dropped_since_whole, access_unit);
}

// The split pair just noted, its field kept and its field dropped: the
// warning names the first FIELD_PAIRS_NAMED, and begins at the kept field
// first in stream order, which it names first. (Pairs found in output
// order may come to one that comes first.)
void name_split_pair(cut_warning* w, uint64_t kept, uint64_t dropped) {
  if (w->count == 1) {
    w->other = dropped;
    return;
  }
  if (kept < w->access_unit) {
    std::swap(kept, w->access_unit);
    std::swap(dropped, w->other);
  }
  if (w->count <= FIELD_PAIRS_NAMED) {
    w->more_pairs[w->count - 2][0] = kept;
    w->more_pairs[w->count - 2][1] = dropped;
  }
}

// The open cut's warnings go, in the order of the access units they begin
// at.
void close_cut(kept_in_mode* m) {
  cut_warning* open[CUT_WARNING_KINDS];
  int n = 0;
  for (int k = 0; k < CUT_WARNING_KINDS; k++) {
    if (m->said[k]) open[n++] = &m->open[k];
    m->said[k] = false;
  }
  std::stable_sort(open, open + n,
                   [](const cut_warning* a, const cut_warning* b) { return a->access_unit < b->access_unit; });
  for (int k = 0; k < n; k++) {
    if (m->closed_count < CUT_WARNINGS_KEPT) m->closed[m->closed_count] = *open[k];
    m->closed_count++;
  }
}

// Two fields that pair in output order: one kept and the other dropped
// splits the pair.
void judge_field_pair(cut_watch* watch, const cut_watch::field_entry& a, const cut_watch::field_entry& b) {
  for (int mode = 0; mode < 2; mode++) {
    if (a.kept[mode] == b.kept[mode]) continue;
    const cut_watch::field_entry& kept = a.kept[mode] ? a : b;
    const cut_watch::field_entry& dropped = a.kept[mode] ? b : a;
    name_split_pair(note(&watch->modes[mode], WARN_FIELD_PAIR_SPLIT, mode, kept.access_unit), kept.access_unit,
                    dropped.access_unit);
  }
}

// The waiting field of the lowest order count takes its place in output
// order: it begins a pair, or ends the one begun.
void place_lowest_field(cut_watch* watch) {
  const cut_watch::field_entry lowest = watch->fields_waiting[0];
  std::copy(watch->fields_waiting + 1, watch->fields_waiting + watch->fields_waiting_count, watch->fields_waiting);
  watch->fields_waiting_count--;
  if (!watch->field_first_placed) {
    watch->field_first = lowest;
    watch->field_first_placed = true;
    return;
  }
  judge_field_pair(watch, watch->field_first, lowest);
  watch->field_first_placed = false;
}

// Every waiting field takes its place: the coded video sequence ends.
void place_all_fields(cut_watch* watch) {
  while (watch->fields_waiting_count > 0) place_lowest_field(watch);
  watch->field_first_placed = false;
}

// What the cut's decoder holds against what the stream's does, once the
// access unit's own parameter sets (and nalmark's copies) are in: a
// picture without them does not decode.
picture_status judge_parameters(cut_watch* watch, int mode) {
  kept_in_mode& m = watch->modes[mode];
  const picture_info& picture = watch->picture;
  const int pps_id = picture.pps_id;
  const int sps_id = picture.sps_id;
  const int vps_id = picture.vps_id;
  const bool needs_pps = pps_id >= 0 && watch->pps_sent[pps_id] != 0 && m.pps_held[pps_id] != watch->pps_sent[pps_id];
  const bool needs_sps = sps_id >= 0 && watch->sps_sent[sps_id] != 0 && m.sps_held[sps_id] != watch->sps_sent[sps_id];
  const bool needs_vps = vps_id >= 0 && watch->vps_sent[vps_id] != 0 && m.vps_held[vps_id] != watch->vps_sent[vps_id];
  if (!needs_vps && !needs_sps && !needs_pps) return STATUS_INTACT;
  cut_warning* w = note(&m, WARN_PARAMETERS_MISSING, mode, watch->access_unit);
  if (w->count == 1) {
    w->vps = needs_vps;
    w->sps = needs_sps;
    w->pps = needs_pps;
  }
  return STATUS_BROKEN;
}

// Whether no later picture refers to the picture read, nor counts its
// order from it: an H.264 non-reference picture; an H.265 sub-layer
// non-reference picture (of an even type below 16) or a RADL or RASL
// picture (only the leading pictures of its IRAP picture may refer to
// those).
bool referred_to_by_none(const cut_watch& watch) {
  if (watch.codec == CODEC_H264) return watch.headers && watch.first_slice.nal_ref_idc == 0;
  const int type = watch.picture.h265_type;
  return h265_is_sub_layer_non_reference(type) || h265_is_radl(type) || h265_is_rasl(type);
}

// A picture whose slices' references fail it, as the codec's judge left
// m.fault, does not decode.
void judge_references(cut_watch* watch, int mode, picture_status* status) {
  kept_in_mode& m = watch->modes[mode];
  if (!watch->headers || watch->picture.idr) return;
  // A picture without its parameter sets that refers to one that does not
  // decode either is told of as such, unless a lost reference of the cut
  // broke that one.
  if (m.fault >= FAULT_NOT_HELD || ((*status != STATUS_BROKEN || m.said[WARN_REFERENCE_LOST]) &&
                                    (m.fault == FAULT_BROKEN || (m.fault == FAULT_RECOVERING && !m.recovered)))) {
    *status = STATUS_BROKEN;
    cut_warning* w = note(&m, WARN_REFERENCE_LOST, mode, watch->access_unit);
    if (w->count == 1) {
      w->other = m.fault_reference;
      w->fault = m.fault == FAULT_RECOVERING ? FAULT_BROKEN : m.fault;
      w->certain = m.fault_certain;
      w->droppable = true;
      // A mode's first cut that kept no IDR picture is whole from the one
      // before: its pictures then decode as the stream's.
      w->fix_known = !m.idr_kept && m.closed_count == 0 && watch->idr_known;
      w->fix_kind = FIX_IDR;
      w->fix_at = watch->last_idr;
    }
    w->droppable = w->droppable && referred_to_by_none(*watch);
    if (w->count <= LOST_PICTURES_NAMED) w->lost_named[w->count - 1] = watch->access_unit;
  }
}

// The display order against the pictures kept before it, since the cut's
// last reset.
void judge_display_order(cut_watch* watch, int mode) {
  // H.265 pictures are judged by what each decoder shows (cut_output.h).
  if (watch->codec == CODEC_H265) return;
  kept_in_mode& m = watch->modes[mode];
  if (m.resets_order) m.order_count = 0;
  if (!watch->headers || !watch->order_known || !m.order_known) return;
  const order_pair now{watch->resets, watch->order.poc, m.order_in_cut.poc};
  const int held = std::min(m.order_count, ORDER_WINDOW);
  for (int k = 0; k < held; k++) {
    const order_pair& before = m.order[k];
    // A reset between them in the stream, which the cut dropped, orders
    // them as the counts alone do not.
    const int in_stream = now.resets != before.resets ? (now.resets > before.resets ? 1 : -1)
                                                      : (now.poc > before.poc) - (now.poc < before.poc);
    int in_cut = (now.poc_in_cut > before.poc_in_cut) - (now.poc_in_cut < before.poc_in_cut);
    // Two counts that a cut makes equal (a frame's fields share one in
    // the stream too) come out in decode order: the bumping takes the
    // first of the lowest, as ffmpeg does.
    if (in_cut == 0 && in_stream != 0) in_cut = 1;
    if (in_stream == in_cut) continue;
    cut_warning* w = note(&m, WARN_ORDER_CHANGES, mode, watch->access_unit);
    if (w->count == 1) {
      w->poc = now.poc;
      w->poc_in_cut = now.poc_in_cut;
      w->reset_dropped = now.resets != before.resets;
    }
    break;
  }
  m.order[m.order_count % ORDER_WINDOW] = now;
  m.order_count++;
}

// The picture read is done: its status in each mode that keeps it, the
// warnings it brings, and the marking of its references, the codec's
// parts in its file (cut_watch_codecs.h).
void finish_picture(cut_watch* watch) {
  if (!watch->in_picture) return;
  watch->in_picture = false;
  const bool h265 = watch->codec == CODEC_H265;
  uint8_t tag = 0;
  if (!h265) follow_h264_stream_start(watch);
  for (int mode = 0; mode < 2; mode++) {
    if (!watch->modes[mode].kept || (h265 && judge_h265_rasl(watch, mode))) continue;
    picture_status status = judge_parameters(watch, mode);
    if (h265 || !follow_h264_recovery(watch, mode, &status)) judge_references(watch, mode, &status);
    judge_display_order(watch, mode);
    if (!h265) follow_h264_output(watch, mode, status);
    if (watch->picture.idr) watch->modes[mode].idr_kept = true;
    tag = static_cast<uint8_t>(tag | tag_bits(mode, true, status));
  }
  if (h265) {
    hold_h265_picture_read(watch, tag);
  } else {
    hold_h264_picture_read(watch, tag);
  }
}

// The same warning, whichever mode it holds for.
bool same_warning(const cut_warning& a, const cut_warning& b) {
  cut_warning in_mode = b;
  in_mode.mode = a.mode;
  return a == in_mode;
}

}  // namespace

// An H.265 field is decoded: it waits, in order count order, until no
// later field can come out before it. A stream keeps at most
// max_num_reorder_pics pictures that come after a picture in decode order
// and before it in output order, so past that many the lowest has its
// place.
void add_field(cut_watch* watch, const cut_watch::field_entry& field) {
  if (watch->picture.no_rasl_output) place_all_fields(watch);
  int at = watch->fields_waiting_count;
  while (at > 0 && watch->fields_waiting[at - 1].poc > field.poc) at--;
  std::copy_backward(watch->fields_waiting + at, watch->fields_waiting + watch->fields_waiting_count,
                     watch->fields_waiting + watch->fields_waiting_count + 1);
  watch->fields_waiting[at] = field;
  watch->fields_waiting_count++;
  while (watch->fields_waiting_count > watch->h265_reorder || watch->fields_waiting_count == H265_HELD_MAX) {
    place_lowest_field(watch);
  }
}

void start_cut_watch(cut_watch* watch) {
  *watch = cut_watch{};
  start_h264_references(&watch->references);
  start_h265_references(&watch->h265_references);
  for (int mode = 0; mode < 2; mode++) {
    kept_in_mode& m = watch->modes[mode];
    m.gate.mode = mode;
    start_h264_references(&m.references);
    start_h265_references(&m.h265_references);
  }
}

void watch_marker(cut_watch* watch, uint64_t access_unit, uint8_t switch_code) {
  bool changed = false;
  const bool copying = gate_writes(watch->modes[0].gate);
  const bool latched = watch->modes[1].gate.selection == SEL_LATCHED;
  for (kept_in_mode& m : watch->modes) {
    const gate_selection before = m.gate.selection;
    apply_switch_code(&m.gate, switch_code);
    changed = changed || m.gate.selection != before;
  }
  if (changed) return;
  if (watch->idle_count < IDLE_MARKERS_NAMED) watch->idle[watch->idle_count] = {access_unit, switch_code, copying, latched};
  watch->idle_count++;
}

void watch_access_unit(cut_watch* watch, size_t markers_placed) {
  finish_picture(watch);
  for (kept_in_mode& m : watch->modes) {
    m.previous_kept = m.kept;
    m.kept = gate_writes(m.gate);
    // A run of dropped access units begins a cut.
    if (!m.kept && (m.previous_kept || !m.cut_open)) {
      if (m.cut_open) close_cut(&m);
      m.cut_open = true;
    }
  }
  watch->markers_here = markers_placed;
}

void watch_parameter_set(cut_watch* watch, parameter_set_kind kind, int id, uint64_t content) {
  auto slot = [kind, id](uint64_t* vps, uint64_t* sps, uint64_t* pps) -> uint64_t& {
    return kind == PARAMETERS_VPS ? vps[id] : kind == PARAMETERS_SPS ? sps[id] : pps[id];
  };
  for (kept_in_mode& m : watch->modes) {
    if (m.kept) slot(m.vps_held, m.sps_held, m.pps_held) = content;
  }
  slot(watch->vps_sent, watch->sps_sent, watch->pps_sent) = content;
}

void watch_picture(cut_watch* watch, uint64_t access_unit, const picture_info& picture) {
  finish_picture(watch);
  watch->in_picture = true;
  watch->headers = false;
  watch->order_known = false;
  watch->access_unit = access_unit;
  watch->picture = picture;
  watch->h265_skipped = false;
  const bool h265 = watch->codec == CODEC_H265;
  if (h265 ? picture.no_rasl_output : picture.idr) watch->resets++;
  if (picture.idr) {
    watch->idr_known = true;
    watch->last_idr = access_unit;
  }
  if (h265 && h265_is_irap(picture.h265_type)) {
    watch->h265_irap_before = watch->h265_last_irap;
    watch->h265_irap_before_known = watch->h265_last_irap_known;
    watch->h265_last_irap = access_unit;
    watch->h265_last_irap_known = true;
  }
  // Where the stream decodes afresh, each mode's runs of dropped access
  // units start again; a lost reference whose pictures end right before an
  // IDR or BLA picture kept may be dropped up to it.
  const bool fresh_start = h265 ? h265_is_idr(picture.h265_type) || h265_is_bla(picture.h265_type) : picture.idr;
  const bool fresh = !watch->fresh_known || (h265 ? picture.no_rasl_output : picture.idr);
  if (fresh) {
    watch->fresh_known = true;
    watch->fresh_from = h265 && h265_is_cra(picture.h265_type) && watch->eos_read ? watch->eos_at : access_unit;
  }
  watch->eos_read = false;
  for (int mode = 0; mode < 2; mode++) {
    kept_in_mode& m = watch->modes[mode];
    if (fresh) {
      m.dropped = {};
      m.dropped_since_whole = {};
      // The end of sequence in front of a CRA picture, dropped.
      if (watch->fresh_from + 1 == access_unit && !m.previous_kept) add_dropped(&m, watch->fresh_from);
    }
    if (!m.kept) add_dropped(&m, access_unit);
    cut_warning& lost = m.open[WARN_REFERENCE_LOST];
    if (fresh_start && m.kept && m.said[WARN_REFERENCE_LOST] && lost.last + 1 == access_unit) {
      lost.fresh_follows = true;
      lost.fresh_bla = h265 && !picture.idr;
      lost.fresh_after = access_unit;
    }
    m.fault = FAULT_NONE;
    m.fault_reference = 0;
    m.fault_certain = false;
    m.recovery_lost = false;
    m.order_known = false;
    m.skipped = false;
    m.resets_order = !h265 && picture.idr;
    // A field pair of which one field is kept and the other dropped.
    if (picture.completes_pair && m.kept != m.previous_kept) {
      name_split_pair(note(&m, WARN_FIELD_PAIR_SPLIT, mode, m.kept ? access_unit : access_unit - 1),
                      m.kept ? access_unit : access_unit - 1, m.kept ? access_unit - 1 : access_unit);
    }
  }
}

namespace {

// Moves the kept closed warnings of both modes that begin before access
// unit `before` into warnings, in stream order. Mode 1's warnings that
// mode 0 gives too are said once, for both. Warnings alike begin at the
// same access unit, so each batch pairs as the whole lists would, and the
// batches follow one another in stream order.
void merge_closed_warnings(cut_watch* watch, uint64_t before) {
  const kept_in_mode& zero = watch->modes[0];
  const kept_in_mode& one = watch->modes[1];
  const size_t zero_kept = std::min(zero.closed_count, CUT_WARNINGS_KEPT);
  const size_t one_kept = std::min(one.closed_count, CUT_WARNINGS_KEPT);
  const size_t from = watch->warning_count;
  for (size_t i = 0; i < zero_kept; i++) {
    if (watch->merged[0][i] || zero.closed[i].access_unit >= before) continue;
    watch->merged[0][i] = true;
    cut_warning w = zero.closed[i];
    for (size_t k = 0; k < one_kept; k++) {
      if (!watch->merged[1][k] && same_warning(w, one.closed[k])) {
        watch->merged[1][k] = true;
        w.mode = -1;
        break;
      }
    }
    watch->warnings[watch->warning_count++] = w;
  }
  for (size_t k = 0; k < one_kept; k++) {
    if (watch->merged[1][k] || one.closed[k].access_unit >= before) continue;
    watch->merged[1][k] = true;
    watch->warnings[watch->warning_count++] = one.closed[k];
  }
  std::stable_sort(watch->warnings + from, watch->warnings + watch->warning_count,
                   [](const cut_warning& a, const cut_warning& b) { return a.access_unit < b.access_unit; });
}

}  // namespace

void settle_cut_warnings(cut_watch* watch, uint64_t next_access_unit) {
  uint64_t before = next_access_unit == 0 ? 0 : next_access_unit - 1;
  for (const kept_in_mode& m : watch->modes) {
    for (int k = 0; k < CUT_WARNING_KINDS; k++) {
      if (m.said[k]) before = std::min(before, m.open[k].access_unit);
    }
    if (m.recovering) before = std::min(before, m.recovery_point);
    // Pictures still waiting for ffmpeg's output may be withheld at the end.
    if (m.h264_waiting_count > 0) before = std::min(before, m.h264_waiting[0].access_unit);
  }
  for (int i = 0; i < watch->fields_waiting_count; i++) before = std::min(before, watch->fields_waiting[i].access_unit);
  if (watch->codec == CODEC_H265) before = std::min(before, h265_output_pending(watch));
  if (watch->field_first_placed) before = std::min(before, watch->field_first.access_unit);
  merge_closed_warnings(watch, before);
}

void finish_cut_watch(cut_watch* watch) {
  finish_picture(watch);
  place_all_fields(watch);
  if (watch->codec == CODEC_H264) {
    for (int mode = 0; mode < 2; mode++) finish_h264_output(watch, mode);
  }
  if (watch->codec == CODEC_H265) finish_h265_output(watch);
  for (kept_in_mode& m : watch->modes) close_cut(&m);
  merge_closed_warnings(watch, UINT64_MAX);
  const kept_in_mode& zero = watch->modes[0];
  const kept_in_mode& one = watch->modes[1];
  watch->warnings_untold = zero.closed_count - std::min(zero.closed_count, CUT_WARNINGS_KEPT) + one.closed_count -
                           std::min(one.closed_count, CUT_WARNINGS_KEPT);
}

}  // namespace nalmark
