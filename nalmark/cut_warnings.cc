#include "cut_warnings.h"

#include <algorithm>
#include <iterator>

namespace nalmark {

using namespace annexb;

namespace {

// What a picture is in a mode's cut, kept in the stream model's tags: for
// mode m, bit 3m says it is kept, and the two bits above it its status.
enum picture_status : uint8_t { STATUS_INTACT, STATUS_RECOVERING, STATUS_BROKEN };

uint8_t tag_bits(int mode, bool kept, picture_status status) {
  return static_cast<uint8_t>((kept ? 1 : 0) << (3 * mode) | status << (3 * mode + 1));
}
bool tag_kept(uint8_t tag, int mode) { return (tag >> (3 * mode) & 1) != 0; }
picture_status tag_status(uint8_t tag, int mode) { return static_cast<picture_status>(tag >> (3 * mode + 1) & 3); }

// Notes one more picture (or pair) for a kind of warning in the mode's open
// cut; the first one makes the record.
cut_warning* note(kept_in_mode* m, cut_warning_kind kind, int mode, uint64_t access_unit) {
  cut_warning& w = m->open[kind];
  if (!m->said[kind]) {
    m->said[kind] = true;
    w = cut_warning{};
    w.kind = kind;
    w.mode = mode;
    w.access_unit = access_unit;
  }
  w.count++;
  w.last = access_unit;
  return &w;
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

void start_mode(kept_in_mode* m, int mode) {
  m->gate = gate_state{SEL_PASS, mode};
  m->kept = true;
  m->previous_kept = true;
  m->cut_open = false;
  start_references(&m->references);
  m->poc = start_poc();
  m->poc_lost = false;
  std::fill(std::begin(m->vps_held), std::end(m->vps_held), 0);
  std::fill(std::begin(m->sps_held), std::end(m->sps_held), 0);
  std::fill(std::begin(m->pps_held), std::end(m->pps_held), 0);
  m->order_count = 0;
  start_h265_references(&m->h265_references);
  m->h265_poc = start_h265_poc();
  m->h265_irap_kept = false;
  m->h265_after_eos = false;
  // Decoders drop RASL pictures until they meet an IRAP picture.
  m->h265_drops_rasl = true;
  m->h265_drops_rasl_after_eos = false;
  m->h265_irap = 0;
  m->skipped = false;
  m->resets_order = false;
  m->recovering = false;
  m->recovered = false;
  m->recovery_point = 0;
  m->recovery_frame_num = 0;
  std::fill(std::begin(m->said), std::end(m->said), false);
  m->closed_count = 0;
}

// Judges one slice's references in a mode that keeps its picture: each
// entry of its lists in the stream against what the cut holds there.
void judge_slice(cut_watch* watch, int mode, const h264_slice& slice, const h264_sps& sps) {
  kept_in_mode& m = watch->modes[mode];
  reference_lists original{};
  reference_lists in_cut{};
  build_reference_lists(watch->references, slice, sps, watch->order, &original);
  const picture_order cut_order = m.order_known ? m.order_in_cut : watch->order;
  build_reference_lists(m.references, slice, sps, cut_order, &in_cut);
  for (int list = 0; list < 2; list++) {
    int entries = 0;
    int failing = 0;
    for (int i = 0; i < original.count[list]; i++) {
      uint64_t pictures[2];
      uint8_t tags[2];
      const int n = entry_pictures(watch->references, original.entries[list][i], pictures, tags);
      // No picture there, or a non-existing frame: the encoder used none.
      if (n == 0 || pictures[0] == NO_PICTURE) continue;
      entries++;
      reference_fault fault = FAULT_NONE;
      uint64_t reference = pictures[0];
      for (int k = 0; k < n; k++) {
        if (!tag_kept(tags[k], mode)) {
          fault = FAULT_DROPPED;
          reference = pictures[k];
          break;
        }
      }
      if (fault == FAULT_NONE) {
        uint64_t held[2];
        uint8_t held_tags[2];
        const int held_count = entry_pictures(m.references, in_cut.entries[list][i], held, held_tags);
        if (held_count != n || !std::equal(pictures, pictures + n, held)) fault = FAULT_NOT_HELD;
      }
      for (int k = 0; fault == FAULT_NONE && k < n; k++) {
        const picture_status status = tag_status(tags[k], mode);
        if (status == STATUS_BROKEN) fault = FAULT_BROKEN;
      }
      for (int k = 0; fault == FAULT_NONE && k < n; k++) {
        if (tag_status(tags[k], mode) == STATUS_RECOVERING) fault = FAULT_RECOVERING;
      }
      if (fault >= FAULT_BROKEN) failing++;
      if (fault > m.fault) {
        m.fault = fault;
        m.fault_reference = reference;
      }
    }
    if (entries > 0 && failing == entries) m.fault_certain = true;
  }
}

// Judges an H.265 picture's references in a mode that keeps it: each
// entry its set marks as used, as the stream's decoder holds it, against
// the cut's decoder's picture for the same entry. An entry the stream's
// decoder does not hold either (its stream begins later) counts for
// neither.
void judge_h265_references(cut_watch* watch, int mode, const h265_rps_entries& in_stream,
                           const h265_rps_entries& in_cut) {
  kept_in_mode& m = watch->modes[mode];
  int used = 0;
  int failing = 0;
  for (int i = 0; i < in_stream.count; i++) {
    const h265_rps_entry& e = in_stream.entries[i];
    if (!e.used || !e.found) continue;
    used++;
    reference_fault fault = FAULT_NONE;
    if (!tag_kept(e.held.tag, mode)) {
      fault = FAULT_DROPPED;
    } else if (i >= in_cut.count || !in_cut.entries[i].found || in_cut.entries[i].held.picture != e.held.picture) {
      fault = FAULT_NOT_HELD;
    } else if (tag_status(e.held.tag, mode) == STATUS_BROKEN) {
      fault = FAULT_BROKEN;
    }
    if (fault >= FAULT_BROKEN) failing++;
    if (fault > m.fault) {
      m.fault = fault;
      m.fault_reference = e.held.picture;
    }
  }
  if (used > 0 && failing == used) m.fault_certain = true;
}

// Two fields that pair in output order: one kept and the other dropped
// splits the pair.
void judge_field_pair(cut_watch* watch, const cut_watch::field_entry& a, const cut_watch::field_entry& b) {
  for (int mode = 0; mode < 2; mode++) {
    if (a.kept[mode] == b.kept[mode]) continue;
    const cut_watch::field_entry& kept = a.kept[mode] ? a : b;
    const cut_watch::field_entry& dropped = a.kept[mode] ? b : a;
    cut_warning* w = note(&watch->modes[mode], WARN_FIELD_PAIR_SPLIT, mode, kept.access_unit);
    if (w->count == 1) w->other = dropped.access_unit;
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

// The picture read is done: its status in each mode that keeps it, the
// warnings it brings, and the marking of its references.
void finish_picture(cut_watch* watch) {
  if (!watch->in_picture) return;
  watch->in_picture = false;
  const picture_info& picture = watch->picture;
  const bool h265 = picture.h265_type >= 0;
  const uint64_t au = watch->access_unit;
  uint8_t tag = 0;
  for (int mode = 0; mode < 2; mode++) {
    kept_in_mode& m = watch->modes[mode];
    if (!m.kept) continue;
    if (m.skipped) {
      // A RASL picture the cut's decoder drops, and the stream's does not.
      if (!watch->h265_skipped) {
        // With no IRAP picture kept in front since the start or an end of
        // sequence, or after the CRA picture that starts afresh.
        const bool orphaned = !m.h265_irap_kept || m.h265_after_eos;
        cut_warning* w = note(&m, orphaned ? WARN_RASL_ORPHANED : WARN_RASL_SKIPPED, mode, au);
        if (w->count == 1 && !orphaned) {
          w->other = m.h265_irap;
          w->after_eos = m.h265_drops_rasl_after_eos;
        }
      }
      continue;
    }
    if (watch->h265_skipped) {
      // A RASL picture the stream's decoders drop, its CRA picture after an
      // end of sequence, and the cut's decoder shows: the cut dropped that
      // end of sequence.
      cut_warning* w = note(&m, WARN_RASL_SHOWN, mode, au);
      if (w->count == 1) w->other = m.h265_irap;
      if (m.order_known) hold_h265_picture(&m.h265_references, static_cast<int32_t>(m.order_in_cut.poc), au, 0);
      continue;
    }
    picture_status status = STATUS_INTACT;
    // What the cut's decoder holds against what the stream's does, once
    // the access unit's own parameter sets (and nalmark's copies) are in.
    const int pps_id = picture.pps_id;
    const int sps_id = picture.sps_id;
    const int vps_id = picture.vps_id;
    const bool needs_pps = pps_id >= 0 && watch->pps_sent[pps_id] != 0 && m.pps_held[pps_id] != watch->pps_sent[pps_id];
    const bool needs_sps = sps_id >= 0 && watch->sps_sent[sps_id] != 0 && m.sps_held[sps_id] != watch->sps_sent[sps_id];
    const bool needs_vps = vps_id >= 0 && watch->vps_sent[vps_id] != 0 && m.vps_held[vps_id] != watch->vps_sent[vps_id];
    if (needs_vps || needs_sps || needs_pps) {
      cut_warning* w = note(&m, WARN_PARAMETERS_MISSING, mode, au);
      if (w->count == 1) {
        w->vps = needs_vps;
        w->sps = needs_sps;
        w->pps = needs_pps;
      }
      status = STATUS_BROKEN;
    }
    if (watch->headers && !picture.idr) {
      const bool lost = m.fault >= FAULT_BROKEN;
      if (!h265 && picture.recovery_point && picture.recovery_frame_cnt >= 0 && lost) {
        // A recovery point after a loss: its pictures are incomplete until
        // the recovery frame. (watch->sps is H.264's: read only here.)
        const uint32_t max_frame_num = 1u << watch->sps.log2_max_frame_num;
        m.recovering = true;
        m.recovered = false;
        m.recovery_point = au;
        m.recovery_frame_num =
            static_cast<uint32_t>((picture.frame_num + static_cast<uint32_t>(picture.recovery_frame_cnt)) % max_frame_num);
      }
      if (m.recovering) {
        if (picture.frame_num == m.recovery_frame_num) {
          m.recovering = false;
          m.recovered = true;
          if (m.said[WARN_RECOVERY_INCOMPLETE] && m.open[WARN_RECOVERY_INCOMPLETE].access_unit == m.recovery_point) {
            m.open[WARN_RECOVERY_INCOMPLETE].recovered = true;
            m.open[WARN_RECOVERY_INCOMPLETE].other = au;
          }
        } else {
          status = STATUS_RECOVERING;
          cut_warning* w = note(&m, WARN_RECOVERY_INCOMPLETE, mode, m.recovery_point);
          w->access_unit = m.recovery_point;
        }
      } else if (m.fault >= FAULT_NOT_HELD ||
                 ((status != STATUS_BROKEN || m.said[WARN_REFERENCE_LOST]) &&
                  (m.fault == FAULT_BROKEN || (m.fault == FAULT_RECOVERING && !m.recovered)))) {
        // A picture without its parameter sets that refers to one that
        // does not decode either is told of as such, unless a lost
        // reference of the cut broke that one.
        status = STATUS_BROKEN;
        cut_warning* w = note(&m, WARN_REFERENCE_LOST, mode, au);
        if (w->count == 1) {
          w->other = m.fault_reference;
          w->fault = m.fault == FAULT_RECOVERING ? FAULT_BROKEN : m.fault;
          w->certain = m.fault_certain;
        }
      }
    }
    if (picture.idr) {
      m.recovering = false;
      m.recovered = false;
    }
    // The display order against the pictures kept before it, since the
    // cut's last reset.
    if (m.resets_order) m.order_count = 0;
    if (watch->headers && watch->order_known && m.order_known) {
      const order_pair now{watch->resets, watch->order.poc, m.order_in_cut.poc};
      const int held = std::min(m.order_count, ORDER_WINDOW);
      for (int k = 0; k < held; k++) {
        const order_pair& before = m.order[k];
        // A reset between them in the stream, which the cut dropped,
        // orders them as the counts alone do not.
        const int in_stream = now.resets != before.resets ? (now.resets > before.resets ? 1 : -1)
                                                          : (now.poc > before.poc) - (now.poc < before.poc);
        const int in_cut = (now.poc_in_cut > before.poc_in_cut) - (now.poc_in_cut < before.poc_in_cut);
        if (in_stream == in_cut) continue;
        cut_warning* w = note(&m, WARN_ORDER_CHANGES, mode, au);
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
    if (watch->headers && h265) {
      if (m.order_known) hold_h265_picture(&m.h265_references, static_cast<int32_t>(m.order_in_cut.poc), au, 0);
    } else if (watch->headers) {
      mark_reference_picture(&m.references, watch->first_slice, watch->sps,
                             m.order_known ? m.order_in_cut : watch->order, au, 0);
    }
    tag = static_cast<uint8_t>(tag | tag_bits(mode, true, status));
  }
  if (!watch->headers) return;
  if (!h265) {
    mark_reference_picture(&watch->references, watch->first_slice, watch->sps, watch->order, au, tag);
    return;
  }
  if (watch->h265_skipped || !watch->order_known) return;
  hold_h265_picture(&watch->h265_references, static_cast<int32_t>(watch->order.poc), au, tag);
  if (watch->h265_field) {
    cut_watch::field_entry field{watch->order.poc, au, {}};
    for (int mode = 0; mode < 2; mode++) field.kept[mode] = watch->modes[mode].kept && !watch->modes[mode].skipped;
    add_field(watch, field);
  }
}



bool same_warning(const cut_warning& a, const cut_warning& b) {
  return a.kind == b.kind && a.access_unit == b.access_unit && a.other == b.other && a.count == b.count &&
         a.last == b.last && a.fault == b.fault && a.certain == b.certain && a.recovered == b.recovered &&
         a.poc == b.poc && a.poc_in_cut == b.poc_in_cut && a.reset_dropped == b.reset_dropped && a.vps == b.vps &&
         a.sps == b.sps && a.pps == b.pps && a.after_eos == b.after_eos;
}

}  // namespace

void start_cut_watch(cut_watch* watch) {
  for (int mode = 0; mode < 2; mode++) start_mode(&watch->modes[mode], mode);
  watch->idle_count = 0;
  watch->markers_here = 0;
  start_references(&watch->references);
  std::fill(std::begin(watch->vps_sent), std::end(watch->vps_sent), 0);
  std::fill(std::begin(watch->sps_sent), std::end(watch->sps_sent), 0);
  std::fill(std::begin(watch->pps_sent), std::end(watch->pps_sent), 0);
  watch->in_picture = false;
  watch->headers = false;
  watch->access_unit = 0;
  watch->warning_count = 0;
  watch->warnings_untold = 0;
  for (bool* merged : watch->merged) std::fill(merged, merged + CUT_WARNINGS_KEPT, false);
  watch->resets = 0;
  start_h265_references(&watch->h265_references);
  watch->h265_drops_rasl = true;
  watch->h265_skipped = false;
  watch->h265_field = false;
  watch->h265_reorder = 0;
  watch->fields_waiting_count = 0;
  watch->field_first_placed = false;
}

void watch_marker(cut_watch* watch, uint64_t access_unit, uint8_t switch_code) {
  bool changed = false;
  const bool copying = gate_writes(watch->modes[0].gate);
  for (kept_in_mode& m : watch->modes) {
    const gate_selection before = m.gate.selection;
    apply_switch_code(&m.gate, switch_code);
    changed = changed || m.gate.selection != before;
  }
  if (changed) return;
  if (watch->idle_count < IDLE_MARKERS_NAMED) watch->idle[watch->idle_count] = {access_unit, switch_code, copying};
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

void watch_end_of_sequence(cut_watch* watch) {
  for (kept_in_mode& m : watch->modes) {
    if (!m.kept) continue;
    m.h265_after_eos = true;
    // Until the next IRAP picture, which starts afresh.
    m.h265_drops_rasl = true;
  }
}

void watch_picture(cut_watch* watch, uint64_t access_unit, const picture_info& picture) {
  finish_picture(watch);
  watch->in_picture = true;
  watch->headers = false;
  watch->order_known = false;
  watch->access_unit = access_unit;
  watch->picture = picture;
  watch->h265_skipped = false;
  if (picture.h265_type >= 0 ? picture.no_rasl_output : picture.idr) watch->resets++;
  for (int mode = 0; mode < 2; mode++) {
    kept_in_mode& m = watch->modes[mode];
    m.fault = FAULT_NONE;
    m.fault_reference = 0;
    m.fault_certain = false;
    m.order_known = false;
    m.skipped = false;
    m.resets_order = picture.h265_type < 0 && picture.idr;
    // A field pair of which one field is kept and the other dropped.
    if (picture.completes_pair && m.kept != m.previous_kept) {
      cut_warning* w = note(&m, WARN_FIELD_PAIR_SPLIT, mode, m.kept ? access_unit : access_unit - 1);
      if (w->count == 1) w->other = m.kept ? access_unit - 1 : access_unit;
    }
  }
}

void watch_slice(cut_watch* watch, const h264_slice& slice, const h264_sps& sps) {
  if (!watch->in_picture) return;
  if (!watch->headers) {
    // The first slice: the picture's counts, the gaps it leaves, in the
    // stream and in each cut that keeps it.
    watch->headers = true;
    watch->first_slice = slice;
    watch->sps = sps;
    // The stream's counts, as the reader decoded them.
    const picture_info& p = watch->picture;
    watch->order_known = p.poc_known;
    watch->order = {p.poc, p.top_poc, p.bottom_poc};
    if (slice.mmco5 && !watch->picture.idr) watch->resets++;
    begin_reference_picture(&watch->references, slice, sps);
    for (kept_in_mode& m : watch->modes) {
      if (!m.kept) continue;
      m.order_known = decode_picture_order(&m.poc, slice, sps, &m.order_in_cut);
      m.resets_order = m.resets_order || slice.mmco5;
      begin_reference_picture(&m.references, slice, sps);
    }
  }
  if (!slice.references.references_read || slice.nal_unit_type == NAL_IDR_SLICE) return;
  for (int mode = 0; mode < 2; mode++) {
    if (watch->modes[mode].kept) judge_slice(watch, mode, slice, sps);
  }
}

void watch_h265_segment(cut_watch* watch, const h265_slice& segment, const h265_sps& sps) {
  if (!watch->in_picture || watch->headers) return;
  watch->headers = true;
  const picture_info& p = watch->picture;
  const int type = segment.nal.type;
  const bool irap = h265_is_irap(type);
  watch->order_known = p.poc_known;
  watch->order = {p.poc, p.poc, p.poc};
  // Decoders drop the RASL pictures of a CRA or BLA picture they start
  // afresh at; those that follow an IDR picture (their CRA picture cut
  // out) they decode.
  if (irap) watch->h265_drops_rasl = p.no_rasl_output && !h265_is_idr(type);
  watch->h265_skipped = h265_is_rasl(type) && watch->h265_drops_rasl;
  watch->h265_field = sps.field_seq;
  watch->h265_reorder = sps.ordering[sps.max_sub_layers - 1].max_num_reorder_pics;
  h265_rps_entries in_stream{};
  if (watch->order_known && !watch->h265_skipped) {
    apply_h265_rps(&watch->h265_references, segment, sps, static_cast<int32_t>(p.poc), p.no_rasl_output, &in_stream);
  }
  for (int mode = 0; mode < 2; mode++) {
    kept_in_mode& m = watch->modes[mode];
    if (!m.kept) continue;
    // The cut's decoder starts afresh at an IRAP picture that is the cut's
    // first, or follows an end of sequence it keeps, as at an IDR or BLA.
    const bool no_rasl_output =
        irap && (h265_is_idr(type) || h265_is_bla(type) || !m.h265_irap_kept || m.h265_after_eos);
    if (irap) {
      m.h265_drops_rasl = no_rasl_output && !h265_is_idr(type);
      m.h265_drops_rasl_after_eos = m.h265_irap_kept && m.h265_after_eos;
      m.h265_irap = watch->access_unit;
      m.h265_irap_kept = true;
      m.h265_after_eos = false;
    }
    m.resets_order = no_rasl_output;
    if (h265_is_rasl(type) && m.h265_drops_rasl) {
      m.skipped = true;
      continue;
    }
    int32_t poc = 0;
    m.order_known = decode_h265_poc(&m.h265_poc, segment, sps, no_rasl_output, &poc);
    m.order_in_cut = {poc, poc, poc};
    h265_rps_entries in_cut{};
    if (m.order_known) apply_h265_rps(&m.h265_references, segment, sps, poc, no_rasl_output, &in_cut);
    if (watch->order_known && !watch->h265_skipped) judge_h265_references(watch, mode, in_stream, in_cut);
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
  }
  for (int i = 0; i < watch->fields_waiting_count; i++) before = std::min(before, watch->fields_waiting[i].access_unit);
  if (watch->field_first_placed) before = std::min(before, watch->field_first.access_unit);
  merge_closed_warnings(watch, before);
}

void finish_cut_watch(cut_watch* watch) {
  finish_picture(watch);
  place_all_fields(watch);
  for (kept_in_mode& m : watch->modes) close_cut(&m);
  merge_closed_warnings(watch, UINT64_MAX);
  const kept_in_mode& zero = watch->modes[0];
  const kept_in_mode& one = watch->modes[1];
  watch->warnings_untold = zero.closed_count - std::min(zero.closed_count, CUT_WARNINGS_KEPT) + one.closed_count -
                           std::min(one.closed_count, CUT_WARNINGS_KEPT);
}

content_hash start_content_hash() { return {14695981039346656037ull, true}; }

void add_to_content_hash(content_hash* hash, const uint8_t* data, uint64_t size) {
  // FNV-1a over the bytes after the start code's 01.
  for (uint64_t i = 0; i < size; i++) {
    const uint8_t byte = data != nullptr ? data[i] : 0;
    if (hash->in_prefix) {
      hash->in_prefix = byte != 1;
      continue;
    }
    hash->value = (hash->value ^ byte) * 1099511628211ull;
  }
  if (hash->value == 0) hash->value = 1;
}

}  // namespace nalmark
