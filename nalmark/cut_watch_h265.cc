// The cut watch's H.265 part: the reference picture sets
// (h265_references.h) over the stream and over each mode's cut, the RASL
// pictures that decoders drop or show, and the end of sequence.
#include "cut_watch_codecs.h"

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
    }
    return true;
  }
  if (!watch->h265_skipped) return false;
  // A RASL picture the stream's decoders drop, its CRA picture after an
  // end of sequence, and the cut's decoder shows: the cut dropped that end
  // of sequence.
  cut_warning* w = note(&m, WARN_RASL_SHOWN, mode, au);
  if (w->count == 1) w->other = m.h265_irap;
  return true;
}

void hold_h265_picture_read(cut_watch* watch, uint8_t tag) {
  if (!watch->headers) return;
  const uint64_t au = watch->access_unit;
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
