// The cut watch's H.265 part: the reference picture sets
// (h265_references.h) over the stream and over each mode's cut, the RASL
// pictures that decoders drop or show, and the end of sequence.
#include "cut_watch_codecs.h"

#include <algorithm>

namespace nalmark {

using namespace annexb;

namespace {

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

}  // namespace

bool judge_h265_rasl(cut_watch* watch, int mode) {
  kept_in_mode& m = watch->modes[mode];
  const uint64_t au = watch->access_unit;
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
        w->leading = m.h265_irap_leading;
      }
      // A first cut that starts at the IRAP picture before their CRA
      // picture (the stream's last) keeps what they refer to: decoders
      // show them. (After an end of sequence, or a later cut, that start
      // would not.)
      if (w->count == 1) {
        w->fix_known = m.closed_count == 0 && !w->after_eos && !m.h265_after_eos && watch->h265_irap_before_known;
        w->fix_at = watch->h265_irap_before;
        w->fix_kind = FIX_IRAP;
      }
    }
    return true;
  }
  // A RASL picture the stream's decoders drop, its CRA picture after an
  // end of sequence, and the cut's decoder decodes (the cut dropped that
  // end of sequence): the stream holds nothing to judge it by. That it
  // comes out is said when it does (judge_output).
  return watch->h265_skipped;
}

namespace {

// A warning of the mode's open cut noted for a picture met out of stream
// order: it begins at the lowest access unit it holds for and ends at the
// highest. Returns whether access_unit is now its first.
bool note_out_of_order(kept_in_mode* m, cut_warning_kind kind, int mode, uint64_t access_unit, cut_warning** w) {
  const bool fresh = !m->said[kind];
  const uint64_t last = m->open[kind].last;
  *w = note(m, kind, mode, access_unit);
  cut_warning& n = **w;
  if (fresh) {
    n.poc_unit = UINT64_MAX;
    return true;
  }
  n.last = std::max(last, access_unit);
  if (access_unit >= n.access_unit) return false;
  n.access_unit = access_unit;
  return true;
}

// A picture the cut's decoder shows, once the stream's fate of it is
// known: a picture more, or one out of the stream's order.
void judge_output(cut_watch* watch, int mode, const cut_output_picture& p) {
  kept_in_mode& m = watch->modes[mode];
  cut_output& out = m.output;
  if (p.in_stream == cut_output_picture::DROPPED) {
    cut_warning* w;
    if (note_out_of_order(&m, WARN_RASL_SHOWN, mode, p.access_unit, &w) && w->count == 1) {
      w->other = p.dropped_at;
      w->after_eos = p.irap_kept;
    }
    if (p.rasl) w->rasl_shown++;
    return;
  }
  if (p.in_stream != cut_output_picture::SHOWN) return;
  if (out.record_count > 0 && p.rank < out.records[out.record_count - 1].rank) {
    // It comes out after pictures that the stream shows after it: the
    // first of them names it.
    const cut_output_picture* after = &out.records[out.record_count - 1];
    for (int k = 0; k < out.record_count; k++) {
      if (out.records[k].rank > p.rank) {
        after = &out.records[k];
        break;
      }
    }
    cut_warning* w;
    if (note_out_of_order(&m, WARN_ORDER_CHANGES, mode, p.access_unit, &w)) {
      w->other = after->access_unit;
      w->output_order = true;
      const cut_output_picture* counted = after->poc_in_cut != after->poc ? after : p.poc_in_cut != p.poc ? &p : nullptr;
      w->poc_unit = counted != nullptr ? counted->access_unit : UINT64_MAX;
      w->poc = counted != nullptr ? counted->poc : 0;
      w->poc_in_cut = counted != nullptr ? counted->poc_in_cut : 0;
    }
    return;
  }
  if (out.record_count == CUT_OUTPUT_RECORDS) {
    std::copy(out.records + 1, out.records + CUT_OUTPUT_RECORDS, out.records);
    out.record_count--;
  }
  out.records[out.record_count++] = p;
}

cut_output_picture* find_pending(cut_output* out, uint64_t access_unit) {
  for (int i = 0; i < out->pending_count; i++) {
    if (out->pending[i].access_unit == access_unit) return &out->pending[i];
  }
  return nullptr;
}

void remove_pending(cut_output* out, cut_output_picture* p) {
  *p = out->pending[--out->pending_count];
}

// Judges the pictures the cut has shown, in the order it showed them, as
// far as the stream's fate of each is known.
void judge_shown(cut_watch* watch, int mode) {
  cut_output& out = watch->modes[mode].output;
  for (;;) {
    cut_output_picture* next = nullptr;
    for (int i = 0; i < out.pending_count; i++) {
      cut_output_picture& p = out.pending[i];
      if (p.shown_in_cut && (next == nullptr || p.shown_at < next->shown_at)) next = &p;
    }
    if (next == nullptr || next->in_stream == cut_output_picture::WAITING) return;
    const cut_output_picture p = *next;
    remove_pending(&out, next);
    judge_output(watch, mode, p);
  }
}

struct cut_context {
  cut_watch* watch;
  int mode;
};

void cut_shown(void* ctx, uint64_t id, uint64_t) {
  auto* c = static_cast<cut_context*>(ctx);
  cut_output& out = c->watch->modes[c->mode].output;
  cut_output_picture* p = find_pending(&out, id);
  if (p == nullptr) return;
  p->shown_in_cut = true;
  p->shown_at = out.shown++;
  judge_shown(c->watch, c->mode);
}

void cut_dropped(void* ctx, uint64_t id) {
  auto* c = static_cast<cut_context*>(ctx);
  cut_output& out = c->watch->modes[c->mode].output;
  if (cut_output_picture* p = find_pending(&out, id)) remove_pending(&out, p);
}

// The stream's decoder shows (rank < UINT64_MAX) or drops a picture: each
// mode's cut that holds it learns its fate.
void stream_fate(cut_watch* watch, uint64_t id, uint64_t rank) {
  for (int mode = 0; mode < 2; mode++) {
    cut_output_picture* p = find_pending(&watch->modes[mode].output, id);
    if (p == nullptr || p->in_stream != cut_output_picture::WAITING) continue;
    if (rank != UINT64_MAX) {
      p->in_stream = cut_output_picture::SHOWN;
      p->rank = rank;
    } else {
      // Dropped unshown where the picture being read, an IRAP picture,
      // drops what waits.
      p->in_stream = cut_output_picture::DROPPED;
      p->dropped_at = watch->access_unit;
      p->irap_kept = watch->modes[mode].kept;
    }
    judge_shown(watch, mode);
  }
}

void stream_shown(void* ctx, uint64_t id, uint64_t rank) { stream_fate(static_cast<cut_watch*>(ctx), id, rank); }
void stream_dropped(void* ctx, uint64_t id) { stream_fate(static_cast<cut_watch*>(ctx), id, UINT64_MAX); }

// The picture read goes to the output process of each mode's cut that
// decodes it, then to the stream's.
void output_h265_picture(cut_watch* watch) {
  const picture_info& p = watch->picture;
  const uint64_t au = watch->access_unit;
  const int type = p.h265_type;
  const bool irap = h265_is_irap(type);
  for (int mode = 0; mode < 2; mode++) {
    kept_in_mode& m = watch->modes[mode];
    cut_output& out = m.output;
    if (!m.kept) continue;
    if (out.eos_pending && au > out.eos_access_unit) {
      out.eos_pending = false;
      out.new_sequence = true;
      out.right_after_eos = true;
    }
    const bool right_after_eos = out.right_after_eos;
    out.right_after_eos = false;
    if (m.skipped || !m.order_known) continue;
    if (out.pending_count < CUT_OUTPUT_PENDING) {
      cut_output_picture& e = out.pending[out.pending_count++];
      e = cut_output_picture{};
      e.access_unit = au;
      e.poc = watch->order.poc;
      e.poc_in_cut = m.order_in_cut.poc;
      e.in_stream = watch->h265_skipped   ? cut_output_picture::DROPPED
                    : watch->order_known ? cut_output_picture::WAITING
                                         : cut_output_picture::UNKNOWN;
      e.rasl = watch->h265_skipped;
      e.irap_kept = true;
      e.dropped_at = watch->h265_output.irap;
    }
    display_picture d;
    d.id = au;
    d.poc = m.order_in_cut.poc;
    d.output = watch->h265_pic_output;
    // No latency count: the cut's order differs from the stream's only
    // where the cut is no conforming stream (order counts repeat, or an
    // SPS changes inside a sequence), and there ffmpeg's decoder, which
    // leaves the count out, shows what waits by the reorder bound alone.
    d.reorder = p.reorder;
    // What waits is shown first where the cut's decoder starts afresh or
    // begins a new sequence, and dropped at a CRA picture right after an
    // end of sequence, or an IRAP picture that says so.
    d.flush_before = (m.resets_order || out.new_sequence) && out.pictures_seen;
    d.discard_prior = d.flush_before && irap && (h265_is_cra(type) ? right_after_eos : p.no_output_of_prior_pics);
    out.new_sequence = false;
    out.pictures_seen = true;
    cut_context c{watch, mode};
    display_add(&out.order, d, {&c, cut_shown, cut_dropped});
  }
  if (irap) watch->h265_output.irap = au;
  if (watch->h265_skipped || !watch->order_known) return;
  stream_output& s = watch->h265_output;
  display_picture d;
  d.id = au;
  d.poc = watch->order.poc;
  d.output = p.pic_output;
  d.reorder = p.reorder;
  d.max_latency = p.max_latency_pictures;
  d.flush_before = irap && p.no_rasl_output && s.pictures_seen;
  d.discard_prior = h265_is_cra(type) || p.no_output_of_prior_pics;
  s.pictures_seen = true;
  display_add(&s.order, d, {watch, stream_shown, stream_dropped});
}

}  // namespace

uint64_t h265_output_pending(const cut_watch* watch) {
  uint64_t first = UINT64_MAX;
  for (const kept_in_mode& m : watch->modes) {
    for (int i = 0; i < m.output.pending_count; i++) first = std::min(first, m.output.pending[i].access_unit);
  }
  return first;
}

void finish_h265_output(cut_watch* watch) {
  for (int mode = 0; mode < 2; mode++) {
    cut_context c{watch, mode};
    display_flush(&watch->modes[mode].output.order, {&c, cut_shown, cut_dropped});
  }
  display_flush(&watch->h265_output.order, {watch, stream_shown, stream_dropped});
  // What the stream never showed nor dropped (its order count unknown).
  for (kept_in_mode& m : watch->modes) m.output.pending_count = 0;
}

void hold_h265_picture_read(cut_watch* watch, uint8_t tag) {
  if (!watch->headers) return;
  const uint64_t au = watch->access_unit;
  output_h265_picture(watch);
  // A RASL picture the stream's decoders drop is held by a cut's decoder
  // that shows it.
  for (int mode = 0; mode < 2; mode++) {
    kept_in_mode& m = watch->modes[mode];
    if (m.kept && !m.skipped && m.order_known) {
      hold_h265_picture(&m.h265_references, static_cast<int32_t>(m.order_in_cut.poc), au, 0);
    }
    // A picture kept in front of the IRAP picture the cut's decoder starts
    // at (an IRAP picture itself has set h265_irap_kept by now). It will
    // not decode when decoders drop it or it is not intact.
    if (!m.kept || (m.h265_irap_kept && !m.h265_after_eos) || au < m.h265_leading_from) continue;
    leading_pictures& lead = m.h265_leading;
    if (lead.count == 0) lead.first = au;
    lead.count++;
    lead.last = au;
    if (m.skipped || tag_status(tag, mode) != STATUS_INTACT) lead.broken++;
  }
  if (watch->h265_skipped || !watch->order_known) return;
  hold_h265_picture(&watch->h265_references, static_cast<int32_t>(watch->order.poc), au, tag);
  if (watch->h265_field) {
    cut_watch::field_entry field{watch->order.poc, au, {}};
    for (int mode = 0; mode < 2; mode++) field.kept[mode] = watch->modes[mode].kept && !watch->modes[mode].skipped;
    add_field(watch, field);
  }
}

void watch_end_of_sequence(cut_watch* watch) {
  watch->eos_read = true;
  watch->eos_at = watch->access_unit;
  for (kept_in_mode& m : watch->modes) {
    if (!m.kept) continue;
    // The pictures in front of the next IRAP picture are counted from the
    // next access unit (an end of sequence ends its own), unless none was
    // kept yet: then they are counted from the cut's start, as that IRAP
    // picture is the cut's first.
    if (m.h265_irap_kept) {
      m.h265_leading = {};
      m.h265_leading_from = watch->access_unit + 1;
    }
    m.h265_after_eos = true;
    // Until the next IRAP picture, which starts afresh.
    m.h265_drops_rasl = true;
    // From the next access unit on (this one's picture is still to be
    // shown).
    m.output.eos_pending = true;
    m.output.eos_access_unit = watch->access_unit;
  }
}

void watch_h265_segment(cut_watch* watch, const h265_slice& segment, const h265_sps& sps) {
  if (!watch->in_picture || watch->headers) return;
  watch->headers = true;
  const picture_info& p = watch->picture;
  const int type = segment.nal.type;
  const bool irap = h265_is_irap(type);
  const bool intra = p.type_known && p.slice_type == 2;
  watch->order_known = p.poc_known;
  watch->order = {p.poc, p.poc, p.poc};
  // Decoders drop the RASL pictures of a CRA or BLA picture they start
  // afresh at; those that follow an IDR picture (their CRA picture cut
  // out) they decode.
  if (irap) watch->h265_drops_rasl = p.no_rasl_output && !h265_is_idr(type);
  watch->h265_skipped = h265_is_rasl(type) && watch->h265_drops_rasl;
  watch->h265_field = sps.field_seq;
  watch->h265_pic_output = segment.pic_output;
  watch->h265_reorder = sps.ordering[sps.max_sub_layers - 1].max_num_reorder_pics;
  h265_rps_entries in_stream{};
  if (watch->order_known && !watch->h265_skipped) {
    apply_h265_rps(&watch->h265_references, segment, sps, static_cast<int32_t>(p.poc), p.no_rasl_output, &in_stream);
  }
  for (int mode = 0; mode < 2; mode++) {
    kept_in_mode& m = watch->modes[mode];
    if (!m.kept) continue;
    // A picture whose SPS is not the one in use begins a new sequence.
    const int sps_id = p.sps_id;
    const uint64_t sps_held = sps_id >= 0 ? m.sps_held[sps_id] : 0;
    const bool sps_changed =
        m.output.sps_id >= 0 && sps_held != 0 && (sps_id != m.output.sps_id || sps_held != m.output.sps_content);
    if (sps_held != 0) {
      m.output.sps_id = sps_id;
      m.output.sps_content = sps_held;
    }
    if (sps_changed) m.output.new_sequence = true;
    // The cut's decoder starts afresh at an IRAP picture that is the cut's
    // first, or follows an end of sequence it keeps, as at an IDR or BLA,
    // and (as ffmpeg does) at one whose SPS is not the one in use.
    const bool no_rasl_output = irap && (h265_is_idr(type) || h265_is_bla(type) || !m.h265_irap_kept ||
                                         m.h265_after_eos || sps_changed);
    // Trailing pictures refer to nothing before an IRAP picture the cut's
    // decoder takes afresh.
    if (no_rasl_output) m.dropped_since_whole = {};
    if (irap) {
      m.h265_drops_rasl = no_rasl_output && !h265_is_idr(type);
      m.h265_drops_rasl_after_eos = m.h265_irap_kept && m.h265_after_eos;
      m.h265_irap_leading = m.h265_leading;
      m.h265_leading = {};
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
    // An intra picture predicts from none of its set's pictures, though it
    // may mark them used (x265 does at a scene cut): its set keeps them
    // for the pictures after it. The first segment's type stands for the
    // picture's, as encoders give every slice of a picture one type.
    if (watch->order_known && !watch->h265_skipped && !intra) judge_h265_references(watch, mode, in_stream, in_cut);
  }
}

}  // namespace nalmark
