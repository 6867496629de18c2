// The cut watch's H.264 part: the reference model (h264_references.h) over
// the stream and over each mode's cut, judged slice by slice, and recovery
// points.
#include "cut_watch_codecs.h"

#include <algorithm>

namespace nalmark {

using namespace annexb;

namespace {

// Judges one slice's references in a mode that keeps its picture: each
// entry of its lists in the stream against what the cut holds there.
void judge_slice(cut_watch* watch, int mode, const h264_slice& slice, const h264_sps& sps) {
  kept_in_mode& m = watch->modes[mode];
  h264_reference_lists original{};
  h264_reference_lists in_cut{};
  build_h264_reference_lists(watch->references, slice, sps, watch->order, &original);
  const h264_picture_order cut_order = m.order_known ? m.order_in_cut : watch->order;
  build_h264_reference_lists(m.references, slice, sps, cut_order, &in_cut);
  for (int list = 0; list < 2; list++) {
    int entries = 0;
    int failing = 0;
    for (int i = 0; i < original.count[list]; i++) {
      uint64_t pictures[2];
      uint8_t tags[2];
      const int n = h264_entry_pictures(watch->references, original.entries[list][i], pictures, tags);
      // No picture there, or a non-existing frame: the encoder used none.
      if (n == 0 || pictures[0] == H264_NO_PICTURE) continue;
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
        const int held_count = h264_entry_pictures(m.references, in_cut.entries[list][i], held, held_tags);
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
      // A picture the cut's decoder holds elsewhere in the lists is left
      // to the recovery: the lists of the recovery's first pictures
      // differ once what comes before the recovery point is gone.
      if ((fault == FAULT_DROPPED || fault == FAULT_BROKEN) && m.recovering && reference > m.recovery_point &&
          !m.recovery_lost) {
        m.recovery_lost = true;
        m.recovery_lost_fault = fault;
        m.recovery_lost_reference = reference;
      }
      if (fault > m.fault) {
        m.fault = fault;
        m.fault_reference = reference;
      }
    }
    if (entries > 0 && failing == entries) m.fault_certain = true;
  }
}

// The recovery frame came: the incomplete pictures of the open warning
// that are shown after it are whole, and leave the count; its last is
// the last one shown before it. (Output is right from the recovery
// frame's place in output order on.)
void drop_shown_after(kept_in_mode* m, cut_warning* w) {
  const int held = std::min(m->recovering_recent_count, ORDER_WINDOW);
  bool before = false;
  uint64_t last = 0;
  for (int k = 0; k < held; k++) {
    const kept_in_mode::recovering_picture& p = m->recovering_recent[k];
    if (p.poc > m->recovery_frame_poc) {
      w->count--;
    } else if (!before || p.access_unit > last) {
      before = true;
      last = p.access_unit;
    }
  }
  if (before) w->last = last;
  // None was shown before it: the cut's warning goes.
  if (w->count == 0) m->said[WARN_RECOVERY_INCOMPLETE] = false;
}

// A recovery warning of a mode's first cut, which kept no IDR picture:
// its pictures are whole from the IDR picture before. (After a later cut,
// that start would leave the hole in front of them.)
void name_recovery_fix(const cut_watch& watch, const kept_in_mode& m, cut_warning* w) {
  w->fix_known = !m.idr_kept && m.closed_count == 0 && watch.idr_known;
  w->fix_kind = FIX_IDR;
  w->fix_at = watch.last_idr;
}

// After the recovery frame: a picture shown before it is incomplete, as
// the recovery's others are (ffmpeg shows none); a reference picture
// shown after it ends the watch, for no later one is shown before it.
// Returns whether the picture was one of them.
bool withhold(cut_watch* watch, int mode, picture_status* status) {
  kept_in_mode& m = watch->modes[mode];
  if (!m.order_known) return false;
  if (m.order_in_cut.poc > m.recovery_frame_poc) {
    if (watch->first_slice.nal_ref_idc != 0) m.withholding = false;
    return false;
  }
  *status = STATUS_RECOVERING;
  cut_warning* w = note(&m, WARN_RECOVERY_INCOMPLETE, mode, watch->access_unit);
  if (w->count == 1) {
    w->access_unit = m.recovery_point;
    name_recovery_fix(*watch, m, w);
  }
  w->recovered = true;
  w->other = m.recovery_frame;
  return true;
}

// Whether ffmpeg takes the picture read, an I picture, for a recovery
// point of its own: a reference picture, with no long-term picture held
// and at most two short-term frames once it is marked, unless its PPS
// lets a slice of either list use one reference picture by default. refs
// is the decoder's model before the marking. A decoder that starts at a
// picture other than an IDR picture fills frame_num 0 on to it with
// missing frames, as ffmpeg's does: `missing` of them, where the model has
// none, are still held in front of the frames it has, unless those slid
// them out.
bool taken_for_recovery_point(const cut_watch* watch, const h264_reference_model& refs, uint32_t missing) {
  const h264_slice& slice = watch->first_slice;
  if (!watch->headers || slice.slice_type != 2 || slice.nal_ref_idc == 0) return false;
  int64_t short_term = 1 + (refs.have_reference ? missing : slice.frame_num);  // the picture itself and those
  for (int k = 0; k < refs.frame_count; k++) {
    if (refs.frames[k].long_term != 0) return false;
    if (refs.frames[k].short_term != 0) short_term++;
  }
  short_term = std::min<int64_t>(short_term, std::max(1, watch->sps.max_num_ref_frames));
  return short_term <= 2 || (slice.num_ref_idx_default[0] <= 1 && slice.num_ref_idx_default[1] <= 1);
}

// The lowest order count waiting for ffmpeg's output comes out: once a
// whole one has, every later one is shown.
void output_lowest(kept_in_mode* m) {
  int lowest = 0;
  for (int k = 1; k < m->h264_waiting_count; k++) {
    if (m->h264_waiting[k].poc < m->h264_waiting[lowest].poc) lowest = k;
  }
  if (m->h264_waiting[lowest].whole) m->h264_output_whole = true;
  std::copy(m->h264_waiting + lowest + 1, m->h264_waiting + m->h264_waiting_count, m->h264_waiting + lowest);
  m->h264_waiting_count--;
}

// The warning of pictures the cut's decoder shows nothing of: its fix is
// the IDR picture before (else the recovery point) where the stream's
// decoder started.
void note_not_shown(cut_watch* watch, kept_in_mode* m, int mode) {
  cut_warning* w = note(m, WARN_NOT_SHOWN, mode, watch->access_unit);
  if (w->count > 1) return;
  w->fix_known = watch->idr_known || watch->h264_start_point_known;
  w->fix_kind = watch->idr_known ? FIX_IDR : FIX_RECOVERY_POINT;
  w->fix_at = watch->idr_known ? watch->last_idr : watch->h264_start_point;
}

}  // namespace

void follow_h264_stream_start(cut_watch* watch) {
  const picture_info& picture = watch->picture;
  if (!picture.idr && !(watch->headers && ((picture.recovery_point && picture.recovery_frame_cnt >= 0) ||
                                           taken_for_recovery_point(watch, watch->references, 0)))) {
    return;
  }
  watch->h264_stream_shows = true;
  watch->h264_start_point_known = true;
  watch->h264_start_point = watch->access_unit;
}

void follow_h264_output(cut_watch* watch, int mode, picture_status status) {
  kept_in_mode& m = watch->modes[mode];
  // After an IDR picture kept, ffmpeg shows whatever the cut's decoder
  // decodes.
  if (m.idr_kept) return;
  const picture_info& picture = watch->picture;
  const bool reference = watch->headers && watch->first_slice.nal_ref_idc != 0;
  // ffmpeg's recovery frame: the reference picture of a recovery point's
  // frame_num (the nearest, when points overlap), or an I picture it
  // takes for a recovery point.
  bool whole = picture.idr;
  if (watch->headers && !picture.idr) {
    const uint32_t max_frame_num = 1u << watch->sps.log2_max_frame_num;
    if (picture.recovery_point && picture.recovery_frame_cnt >= 0) {
      const auto count = static_cast<uint32_t>(picture.recovery_frame_cnt);
      if (!m.h264_pending_recovery || (m.h264_pending_frame_num - picture.frame_num) % max_frame_num > count) {
        m.h264_pending_recovery = true;
        m.h264_pending_frame_num = (picture.frame_num + count) % max_frame_num;
      }
    }
    if (m.h264_pending_recovery && reference && picture.frame_num == m.h264_pending_frame_num) {
      m.h264_pending_recovery = false;
      whole = true;
    }
    whole = whole || taken_for_recovery_point(watch, m.references, m.h264_missing);
    if (!m.references.have_reference) m.h264_missing = picture.frame_num;
  }
  const bool showed = m.h264_shows;
  if (picture.idr) {
    m.h264_missing = 0;
    m.h264_shows = true;
    m.h264_start_withholding = false;
    m.h264_waiting_count = 0;
  } else if (whole && !showed) {
    m.h264_shows = true;
    m.h264_start_withholding = m.order_known;
    m.h264_start_poc = m.order_in_cut.poc;
    m.h264_start_fix_known = watch->idr_known;
    m.h264_start_fix = watch->last_idr;
  }
  if (picture.idr || !watch->h264_stream_shows) return;
  // Whole in the model, but not shown: kept before the decoder starts, or
  // after it and shown before its start picture (until a reference
  // picture shown after that).
  bool shown = status == STATUS_INTACT;
  if (shown && showed && m.h264_start_withholding) {
    if (m.order_known && m.order_in_cut.poc < m.h264_start_poc) {
      shown = false;
    } else if (reference) {
      m.h264_start_withholding = false;
    }
  } else if (shown && !showed && !whole) {
    shown = false;
  }
  if (!shown && status == STATUS_INTACT) note_not_shown(watch, &m, mode);
  // ffmpeg's output: a picture decoded before a whole one came out is not
  // whole, unless it is a recovery frame; the lowest count comes out past
  // the reorder bound. (A field pair is one picture there.)
  if (!m.cut_open || !m.order_known || picture.completes_pair || picture.reorder < 0) return;
  if (m.h264_output_whole) {
    bool all_whole = true;
    for (int k = 0; k < m.h264_waiting_count; k++) all_whole = all_whole && m.h264_waiting[k].whole;
    if (all_whole) {
      m.h264_waiting_count = 0;
      return;
    }
  }
  m.h264_waiting[m.h264_waiting_count++] = {watch->access_unit, m.order_in_cut.poc, whole || m.h264_output_whole,
                                             shown};
  while (m.h264_waiting_count > std::min(picture.reorder, ORDER_WINDOW)) output_lowest(&m);
}

void finish_h264_output(cut_watch* watch, int mode) {
  kept_in_mode& m = watch->modes[mode];
  for (int k = 0; k < m.h264_waiting_count; k++) {
    const kept_in_mode::output_waiting& p = m.h264_waiting[k];
    if (p.whole || !p.shown) continue;
    cut_warning* w = note(&m, WARN_WITHHELD_AT_END, mode, p.access_unit);
    if (w->count > 1) continue;
    w->fix_known = m.h264_start_fix_known;
    w->fix_kind = FIX_IDR;
    w->fix_at = m.h264_start_fix;
  }
  m.h264_waiting_count = 0;
}

bool follow_h264_recovery(cut_watch* watch, int mode, picture_status* status) {
  kept_in_mode& m = watch->modes[mode];
  const picture_info& picture = watch->picture;
  const uint64_t au = watch->access_unit;
  if (picture.idr || (watch->headers && watch->first_slice.mmco5)) m.withholding = false;
  if (picture.idr) {
    m.recovering = false;
    m.recovered = false;
    return false;
  }
  if (!watch->headers) return false;
  const bool reference = watch->first_slice.nal_ref_idc != 0;
  const uint32_t max_frame_num = 1u << watch->sps.log2_max_frame_num;
  // frame_num counted from the recovery point's, modulo MaxFrameNum.
  auto from_point = [&m, max_frame_num](uint32_t frame_num) {
    return (frame_num - m.recovery_point_frame_num) % max_frame_num;
  };
  // A recovery point at the start of a cut that ffmpeg shows nothing of
  // yet counts as one after a loss. (With recovery_frame_cnt 0 the point
  // is its own recovery frame, and follow_h264_output sees to it.)
  const bool starts_cut =
      !m.h264_shows && !m.recovering && watch->h264_stream_shows && picture.recovery_frame_cnt > 0;
  if (picture.recovery_point && picture.recovery_frame_cnt >= 0 && (m.fault >= FAULT_BROKEN || starts_cut)) {
    // A recovery point after a loss: its pictures are incomplete until the
    // recovery frame.
    m.recovering = true;
    m.recovered = false;
    m.withholding = false;
    m.recovery_point = au;
    m.recovery_clean = true;
    m.recovery_frame_num =
        static_cast<uint32_t>((picture.frame_num + static_cast<uint32_t>(picture.recovery_frame_cnt)) % max_frame_num);
    m.recovery_point_frame_num = picture.frame_num;
  } else if (m.recovering && from_point(picture.frame_num) > from_point(m.recovery_frame_num)) {
    // Past the recovery frame, which the cut dropped: the recovery ends
    // unreached, and the picture is judged by its references.
    m.recovering = false;
    m.recovered = false;
    return false;
  } else if (m.recovering && m.recovery_lost) {
    // The picture refers to one after the recovery point that is lost:
    // it does not decode, and nor do those that refer to it, as ffmpeg's
    // decode shows; the others go on recovering. A recovery frame lost
    // so ends the recovery, and what follows is judged by its references
    // until the next recovery point after the loss.
    if (picture.frame_num == m.recovery_frame_num && reference) m.recovering = false;
    m.recovery_clean = false;
    m.fault = m.recovery_lost_fault;
    m.fault_reference = m.recovery_lost_reference;
    return false;
  }
  if (!m.recovering) return m.withholding && withhold(watch, mode, status);
  if (picture.frame_num == m.recovery_frame_num && reference) {
    // The recovery frame: the reference picture of that frame_num (a
    // non-reference picture may share it, and come first).
    m.recovering = false;
    m.recovered = true;
    m.withholding = m.order_known;
    m.recovery_frame_poc = m.order_in_cut.poc;
    m.recovery_frame = au;
    // The cut's warning, of this recovery or of one before it in the cut
    // that ended unreached.
    if (m.said[WARN_RECOVERY_INCOMPLETE]) {
      cut_warning& w = m.open[WARN_RECOVERY_INCOMPLETE];
      w.recovered = true;
      w.other = au;
      if (m.order_known) drop_shown_after(&m, &w);
      // Keeping what was dropped since the decoder was last whole makes
      // its pictures whole.
      w.dropped = m.dropped_since_whole;
    }
    // Whole from here, when nothing was lost on the way: what was dropped
    // before is no longer a later loss's to keep.
    if (m.recovery_clean) m.dropped_since_whole = {};
  } else {
    // Noted at the picture, so that the warning's last is the last
    // incomplete picture kept; it begins at the recovery point, which may
    // lie in an earlier cut.
    *status = STATUS_RECOVERING;
    // A later recovery point in the same cut (the one before ended
    // unreached) adds to the warning of the first.
    cut_warning* w = note(&m, WARN_RECOVERY_INCOMPLETE, mode, au);
    if (w->count == 1) {
      w->access_unit = m.recovery_point;
      w->dropped = {};  // named once its recovery frame is reached
      m.recovering_recent_count = 0;
      name_recovery_fix(*watch, m, w);
    }
    m.recovering_recent[m.recovering_recent_count % ORDER_WINDOW] = {au, m.order_known ? m.order_in_cut.poc : INT64_MIN};
    m.recovering_recent_count++;
  }
  return true;
}

void hold_h264_picture_read(cut_watch* watch, uint8_t tag) {
  if (!watch->headers) return;
  const uint64_t au = watch->access_unit;
  for (kept_in_mode& m : watch->modes) {
    if (!m.kept) continue;
    mark_h264_reference_picture(&m.references, watch->first_slice, watch->sps,
                                m.order_known ? m.order_in_cut : watch->order, au, 0);
  }
  mark_h264_reference_picture(&watch->references, watch->first_slice, watch->sps, watch->order, au, tag);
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
    begin_h264_reference_picture(&watch->references, slice, sps);
    for (kept_in_mode& m : watch->modes) {
      if (!m.kept) continue;
      m.order_known = decode_h264_picture_order(&m.poc, slice, sps, &m.order_in_cut);
      m.resets_order = m.resets_order || slice.mmco5;
      begin_h264_reference_picture(&m.references, slice, sps);
    }
  }
  if (!slice.references.references_read || slice.nal_unit_type == H264_IDR_SLICE) return;
  for (int mode = 0; mode < 2; mode++) {
    if (watch->modes[mode].kept) judge_slice(watch, mode, slice, sps);
  }
}

}  // namespace nalmark
