#include "h264_references.h"

#include <algorithm>

namespace annexb {

namespace {

uint8_t parity_of(const h264_slice& slice) {
  return !slice.field_pic ? H264_FIELD_BOTH : slice.bottom_field ? H264_FIELD_BOTTOM : H264_FIELD_TOP;
}

int field_index(uint8_t field) { return field == H264_FIELD_TOP ? 0 : 1; }

int64_t max_frame_num_of(const h264_sps& sps) { return int64_t{1} << sps.log2_max_frame_num; }

// FrameNumWrap of a frame store, seen from a picture with frame_num
// current (8.2.4.1).
int64_t frame_num_wrap(const h264_reference_frame& f, uint32_t current, int64_t max_frame_num) {
  return f.frame_num > current ? int64_t{f.frame_num} - max_frame_num : int64_t{f.frame_num};
}

void remove_frame(h264_reference_model* m, int i) {
  std::copy(m->frames + i + 1, m->frames + m->frame_count, m->frames + i);
  m->frame_count--;
  if (m->first_field == i) m->first_field = -1;
  if (m->first_field > i) m->first_field--;
}

// Marks the fields of frame store i unused as they say; a store left with
// no reference field goes.
void unmark(h264_reference_model* m, int i, uint8_t short_fields, uint8_t long_fields) {
  h264_reference_frame& f = m->frames[i];
  f.short_term = static_cast<uint8_t>(f.short_term & ~short_fields);
  f.long_term = static_cast<uint8_t>(f.long_term & ~long_fields);
  if ((f.short_term | f.long_term) == 0) remove_frame(m, i);
}

// The short-term store with the smallest FrameNumWrap (newest: the
// largest), or -1.
int short_term_at_end(const h264_reference_model& m, uint32_t current, int64_t max_frame_num, bool newest) {
  int found = -1;
  for (int i = 0; i < m.frame_count; i++) {
    if (m.frames[i].short_term == 0) continue;
    const int64_t wrap = frame_num_wrap(m.frames[i], current, max_frame_num);
    if (found < 0 || (newest ? wrap > frame_num_wrap(m.frames[found], current, max_frame_num)
                             : wrap < frame_num_wrap(m.frames[found], current, max_frame_num))) {
      found = i;
    }
  }
  return found;
}

int oldest_short_term(const h264_reference_model& m, uint32_t current, int64_t max_frame_num) {
  return short_term_at_end(m, current, max_frame_num, false);
}

// 8.2.5.3: with the DPB's references at Max(max_num_ref_frames, 1), the
// oldest short-term frame, pair or field goes.
void slide_window(h264_reference_model* m, const h264_sps& sps, uint32_t current) {
  const int capacity = std::max(sps.max_num_ref_frames, 1);
  if (m->frame_count < capacity) return;
  const int oldest = oldest_short_term(*m, current, max_frame_num_of(sps));
  if (oldest >= 0) unmark(m, oldest, H264_FIELD_BOTH, 0);
}

// Room for one more frame store, in a stream that asks for more than a
// DPB holds: the oldest short-term store goes, or else the first.
void make_room(h264_reference_model* m, uint32_t current, int64_t max_frame_num) {
  if (m->frame_count < H264_MAX_REFERENCE_FRAMES) return;
  const int oldest = oldest_short_term(*m, current, max_frame_num);
  remove_frame(m, oldest >= 0 ? oldest : 0);
}

h264_reference_frame* add_frame(h264_reference_model* m, uint32_t current, int64_t max_frame_num) {
  make_room(m, current, max_frame_num);
  h264_reference_frame& f = m->frames[m->frame_count++];
  f = h264_reference_frame{{H264_NO_PICTURE, H264_NO_PICTURE}, {0, 0}, 0, 0, {0, 0}, 0, 0, 0};
  return &f;
}

// PicNum of the short-term field `field` of store f, or of the frame when
// field is H264_FIELD_BOTH, seen from a picture of parity `current` (8.2.4.1).
int64_t pic_num(const h264_reference_frame& f, uint8_t field, uint8_t current, uint32_t frame_num,
                int64_t max_frame_num) {
  const int64_t wrap = frame_num_wrap(f, frame_num, max_frame_num);
  if (field == H264_FIELD_BOTH) return wrap;
  return 2 * wrap + (field == current ? 1 : 0);
}

int64_t long_term_pic_num(const h264_reference_frame& f, uint8_t field, uint8_t current) {
  if (field == H264_FIELD_BOTH) return f.long_term_frame_idx;
  return 2 * int64_t{f.long_term_frame_idx} + (field == current ? 1 : 0);
}

// The short-term picture of the current picture's kind (a frame, or a
// field) whose PicNum is `number`, or frame -1.
h264_reference_entry find_short_term(const h264_reference_model& m, int64_t number, uint8_t current, uint32_t frame_num,
                                     int64_t max_frame_num) {
  for (int i = 0; i < m.frame_count; i++) {
    const h264_reference_frame& f = m.frames[i];
    if (current == H264_FIELD_BOTH) {
      if (f.short_term == H264_FIELD_BOTH && pic_num(f, H264_FIELD_BOTH, current, frame_num, max_frame_num) == number) {
        return {i, H264_FIELD_BOTH};
      }
      continue;
    }
    for (uint8_t field : {H264_FIELD_TOP, H264_FIELD_BOTTOM}) {
      if ((f.short_term & field) != 0 && pic_num(f, field, current, frame_num, max_frame_num) == number) {
        return {i, field};
      }
    }
  }
  return {-1, 0};
}

h264_reference_entry find_long_term(const h264_reference_model& m, int64_t number, uint8_t current) {
  for (int i = 0; i < m.frame_count; i++) {
    const h264_reference_frame& f = m.frames[i];
    if (current == H264_FIELD_BOTH) {
      if (f.long_term == H264_FIELD_BOTH && long_term_pic_num(f, H264_FIELD_BOTH, current) == number)
        return {i, H264_FIELD_BOTH};
      continue;
    }
    for (uint8_t field : {H264_FIELD_TOP, H264_FIELD_BOTTOM}) {
      if ((f.long_term & field) != 0 && long_term_pic_num(f, field, current) == number) return {i, field};
    }
  }
  return {-1, 0};
}

// Long-term frame index idx freed for store `keep` (or -1): any other store
// that holds it loses its long-term fields. Returns where keep is now.
int free_long_term_index(h264_reference_model* m, uint32_t idx, int keep) {
  for (int i = m->frame_count - 1; i >= 0; i--) {
    if (i == keep || m->frames[i].long_term == 0 || m->frames[i].long_term_frame_idx != idx) continue;
    const int before = m->frame_count;
    unmark(m, i, 0, H264_FIELD_BOTH);
    if (m->frame_count < before && keep > i) keep--;
  }
  return keep;
}

// The memory management operations of the current picture but for its own
// marking (6), which it returns as the long-term index to take, or -1.
int64_t run_mmcos(h264_reference_model* m, const h264_slice& slice, const h264_sps& sps) {
  const uint8_t current = parity_of(slice);
  const int64_t max_frame_num = max_frame_num_of(sps);
  const int64_t curr_pic_num = current == H264_FIELD_BOTH ? int64_t{slice.frame_num} : 2 * int64_t{slice.frame_num} + 1;
  int64_t own_long_term = -1;
  const h264_slice_references& refs = slice.references;
  for (int k = 0; k < refs.mmco_count; k++) {
    const h264_memory_operation& op = refs.mmcos[k];
    switch (op.op) {
      case 1:
      case 3: {
        const int64_t number = curr_pic_num - (int64_t{op.difference_of_pic_nums_minus1} + 1);
        const h264_reference_entry e = find_short_term(*m, number, current, slice.frame_num, max_frame_num);
        if (e.frame < 0) break;
        if (op.op == 1) {
          unmark(m, e.frame, e.fields, 0);
          break;
        }
        // A field joins its pair's long-term index; any other store with
        // the index loses it.
        h264_reference_frame& f = m->frames[free_long_term_index(m, op.long_term_frame_idx, e.frame)];
        f.short_term = static_cast<uint8_t>(f.short_term & ~e.fields);
        f.long_term = static_cast<uint8_t>(f.long_term | e.fields);
        f.long_term_frame_idx = op.long_term_frame_idx;
        break;
      }
      case 2: {
        const h264_reference_entry e = find_long_term(*m, op.long_term_pic_num, current);
        if (e.frame >= 0) unmark(m, e.frame, 0, e.fields);
        break;
      }
      case 4:
        m->max_long_term_frame_idx = static_cast<int>(op.max_long_term_frame_idx_plus1) - 1;
        for (int i = m->frame_count - 1; i >= 0; i--) {
          const h264_reference_frame& f = m->frames[i];
          if (f.long_term != 0 && static_cast<int>(f.long_term_frame_idx) > m->max_long_term_frame_idx) {
            unmark(m, i, 0, H264_FIELD_BOTH);
          }
        }
        break;
      case 5:
        m->frame_count = 0;
        m->first_field = -1;
        m->max_long_term_frame_idx = -1;
        break;
      case 6:
        own_long_term = op.long_term_frame_idx;
        break;
      default:
        break;
    }
  }
  return own_long_term;
}

// ---- the initial lists (8.2.4.2) ------------------------------------

struct ordered_frames {
  int count;
  int frames[H264_MAX_REFERENCE_FRAMES];
};

// A store's PicOrderCnt as a list of the current picture's kind sees it:
// a frame's smaller count; for a field, the smaller of the fields marked
// (`marked`).
int64_t store_poc(const h264_reference_frame& f, uint8_t marked) {
  if (marked == H264_FIELD_BOTH) return std::min(f.poc[0], f.poc[1]);
  return marked == H264_FIELD_TOP ? f.poc[0] : f.poc[1];
}

// Appends the entries of `from` to list, up to its room.
void append(h264_reference_entry* list, int* count, const h264_reference_entry* from, int n) {
  for (int i = 0; i < n && *count < H264_MAX_LIST_REFERENCES; i++) list[(*count)++] = from[i];
}

// 8.2.4.2.5: the fields of ordered stores, their parities alternating from
// the current field's, each taken from the next store that has one of that
// parity marked; when one parity runs out the rest of the other follows.
int alternate_fields(const h264_reference_model& m, const ordered_frames& order, bool long_term, uint8_t current,
                     h264_reference_entry* out) {
  const uint8_t other = current == H264_FIELD_TOP ? H264_FIELD_BOTTOM : H264_FIELD_TOP;
  auto marked = [&](int i, uint8_t field) {
    const h264_reference_frame& f = m.frames[order.frames[i]];
    return ((long_term ? f.long_term : f.short_term) & field) != 0;
  };
  int next[2] = {0, 0};  // of the current parity, of the other
  const uint8_t parities[2] = {current, other};
  int n = 0;
  for (int turn = 0;; turn ^= 1) {
    while (next[turn] < order.count && !marked(next[turn], parities[turn])) next[turn]++;
    if (next[turn] >= order.count) {
      // This parity ran out: the other's in order.
      const int rest = turn ^ 1;
      for (; next[rest] < order.count; next[rest]++) {
        if (marked(next[rest], parities[rest])) out[n++] = {order.frames[next[rest]], parities[rest]};
      }
      return n;
    }
    out[n++] = {order.frames[next[turn]], parities[turn]};
    next[turn]++;
  }
}

// The stores a list of the current picture's kind may take: frames with
// both fields marked for a frame, stores with a field marked for a field.
// A B slice's lists take a non-existing frame by the order count that
// ffmpeg gives it (begin_h264_reference_picture), and none that has none.
ordered_frames usable(const h264_reference_model& m, bool long_term, uint8_t current, bool b) {
  ordered_frames out{0, {}};
  for (int i = 0; i < m.frame_count; i++) {
    const h264_reference_frame& f = m.frames[i];
    const uint8_t marks = long_term ? f.long_term : f.short_term;
    const bool fits = current == H264_FIELD_BOTH ? marks == H264_FIELD_BOTH : marks != 0;
    const bool uncounted = f.picture[0] == H264_NO_PICTURE && f.picture[1] == H264_NO_PICTURE &&
                           f.poc[0] == H264_NO_COUNT;
    if (fits && !(b && uncounted)) out.frames[out.count++] = i;
  }
  return out;
}

void sort_frames(ordered_frames* o, const auto& before) {
  std::stable_sort(o->frames, o->frames + o->count, before);
}

// The short-term part of a B list: the stores below the current count
// (at it too, for a field's partner) highest first, then those above lowest
// first; for list 1 the other way round.
ordered_frames b_order(const h264_reference_model& m, const ordered_frames& stores, uint8_t current, int64_t poc,
                       int list) {
  ordered_frames below{0, {}};
  ordered_frames above{0, {}};
  auto poc_of = [&](int i) {
    const h264_reference_frame& f = m.frames[i];
    return store_poc(f, current == H264_FIELD_BOTH ? H264_FIELD_BOTH : f.short_term);
  };
  for (int k = 0; k < stores.count; k++) {
    const int i = stores.frames[k];
    const bool is_below = current == H264_FIELD_BOTH ? poc_of(i) < poc : poc_of(i) <= poc;
    ordered_frames& side = is_below ? below : above;
    side.frames[side.count++] = i;
  }
  sort_frames(&below, [&](int a, int b) { return poc_of(a) > poc_of(b); });
  sort_frames(&above, [&](int a, int b) { return poc_of(a) < poc_of(b); });
  const ordered_frames& first = list == 0 ? below : above;
  const ordered_frames& second = list == 0 ? above : below;
  ordered_frames out{0, {}};
  for (int k = 0; k < first.count; k++) out.frames[out.count++] = first.frames[k];
  for (int k = 0; k < second.count; k++) out.frames[out.count++] = second.frames[k];
  return out;
}

// The entries of ordered stores: the frames themselves, or their fields
// alternating.
int entries_of(const h264_reference_model& m, const ordered_frames& order, bool long_term, uint8_t current,
               h264_reference_entry* out) {
  if (current != H264_FIELD_BOTH) return alternate_fields(m, order, long_term, current, out);
  for (int k = 0; k < order.count; k++) out[k] = {order.frames[k], H264_FIELD_BOTH};
  return order.count;
}

int initial_list(const h264_reference_model& m, const h264_slice& slice, const h264_sps& sps,
                 const h264_picture_order& order, int list, h264_reference_entry* out) {
  const uint8_t current = parity_of(slice);
  const bool b = slice.slice_type == 1;
  const int64_t max_frame_num = max_frame_num_of(sps);
  ordered_frames short_term = usable(m, false, current, b);
  if (b) {
    const int64_t poc = current == H264_FIELD_BOTH ? order.poc : current == H264_FIELD_TOP ? order.top : order.bottom;
    short_term = b_order(m, short_term, current, poc, list);
  } else {
    // By PicNum of frames, FrameNumWrap of the stores of fields: highest
    // first.
    sort_frames(&short_term, [&](int a, int c) {
      return frame_num_wrap(m.frames[a], slice.frame_num, max_frame_num) >
             frame_num_wrap(m.frames[c], slice.frame_num, max_frame_num);
    });
  }
  ordered_frames long_term = usable(m, true, current, false);
  sort_frames(&long_term,
              [&](int a, int c) { return m.frames[a].long_term_frame_idx < m.frames[c].long_term_frame_idx; });
  h264_reference_entry short_entries[2 * H264_MAX_REFERENCE_FRAMES];
  h264_reference_entry long_entries[2 * H264_MAX_REFERENCE_FRAMES];
  const int short_count = entries_of(m, short_term, false, current, short_entries);
  const int long_count = entries_of(m, long_term, true, current, long_entries);
  int n = 0;
  append(out, &n, short_entries, short_count);
  append(out, &n, long_entries, long_count);
  return n;
}

bool same_entry(const h264_reference_entry& a, const h264_reference_entry& b) {
  return a.frame == b.frame && (a.frame < 0 || a.fields == b.fields);
}

// 8.2.4.3: each modification puts the picture it names at the next index,
// and the rest move down past it.
void modify_list(const h264_reference_model& m, const h264_slice& slice, const h264_sps& sps, int list,
                 h264_reference_entry* entries, int count) {
  const h264_slice_references& refs = slice.references;
  const uint8_t current = parity_of(slice);
  const int64_t max_frame_num = max_frame_num_of(sps);
  const int64_t max_pic_num = current == H264_FIELD_BOTH ? max_frame_num : 2 * max_frame_num;
  const int64_t curr_pic_num = current == H264_FIELD_BOTH ? int64_t{slice.frame_num} : 2 * int64_t{slice.frame_num} + 1;
  int64_t pred = curr_pic_num;
  int ref_idx = 0;
  h264_reference_entry work[H264_MAX_LIST_REFERENCES + 1];
  std::copy(entries, entries + count, work);
  work[count] = {-1, 0};
  for (int k = 0; k < refs.modification_count[list] && ref_idx < count; k++) {
    const h264_list_modification& mod = refs.modifications[list][k];
    h264_reference_entry target{-1, 0};
    if (mod.idc < 2) {
      const int64_t step = int64_t{mod.value} + 1;
      int64_t no_wrap = mod.idc == 0 ? pred - step : pred + step;
      if (no_wrap < 0) no_wrap += max_pic_num;
      if (no_wrap >= max_pic_num) no_wrap -= max_pic_num;
      pred = no_wrap;
      const int64_t number = no_wrap > curr_pic_num ? no_wrap - max_pic_num : no_wrap;
      target = find_short_term(m, number, current, slice.frame_num, max_frame_num);
    } else {
      target = find_long_term(m, mod.value, current);
    }
    for (int c = count; c > ref_idx; c--) work[c] = work[c - 1];
    work[ref_idx++] = target;
    int n = ref_idx;
    for (int c = ref_idx; c <= count; c++) {
      if (target.frame < 0 || !same_entry(work[c], target)) work[n++] = work[c];
    }
  }
  std::copy(work, work + count, entries);
}

}  // namespace

void start_h264_references(h264_reference_model* model) {
  model->frame_count = 0;
  model->max_long_term_frame_idx = -1;
  model->have_reference = false;
  model->prev_ref_frame_num = 0;
  model->first_field = -1;
}

void begin_h264_reference_picture(h264_reference_model* model, const h264_slice& slice, const h264_sps& sps) {
  if (slice.nal_unit_type == H264_IDR_SLICE || !model->have_reference) return;
  const int64_t max_frame_num = max_frame_num_of(sps);
  const int64_t prev = model->prev_ref_frame_num;
  const int64_t frame_num = slice.frame_num;
  if (frame_num == prev || frame_num == (prev + 1) % max_frame_num) return;
  // The frame numbers missing between them, each a non-existing frame that
  // slides the window. Past the window's size only the last ones count:
  // that many slide every short-term frame before them out, as all would.
  const int64_t capacity = std::max(sps.max_num_ref_frames, 1);
  const int64_t gap = std::min((frame_num - prev - 1 + max_frame_num) % max_frame_num, capacity);
  model->first_field = -1;
  for (int64_t k = gap; k > 0; k--) {
    const auto missing = static_cast<uint32_t>((frame_num - k + max_frame_num) % max_frame_num);
    // The standard leaves a non-existing frame's order count unspecified;
    // ffmpeg counts it 2 after the newest short-term frame (whose content
    // it copies), and with none, it has none. B slices' lists order it so.
    const int newest = short_term_at_end(*model, missing, max_frame_num, true);
    int64_t poc = H264_NO_COUNT;
    if (newest >= 0) {
      const h264_reference_frame& n = model->frames[newest];
      poc = store_poc(n, n.short_term) + 2;
    }
    slide_window(model, sps, missing);
    h264_reference_frame* f = add_frame(model, missing, max_frame_num);
    f->poc[0] = poc;
    f->poc[1] = poc;
    f->frame_num = missing;
    f->present = H264_FIELD_BOTH;
    f->short_term = H264_FIELD_BOTH;
    model->prev_ref_frame_num = missing;
  }
}

void build_h264_reference_lists(const h264_reference_model& model, const h264_slice& slice, const h264_sps& sps,
                                const h264_picture_order& order, h264_reference_lists* lists) {
  for (int list = 0; list < 2; list++) {
    const int count = std::min(slice.references.num_ref_idx_active[list], H264_MAX_LIST_REFERENCES);
    lists->count[list] = count;
    h264_reference_entry initial[H264_MAX_LIST_REFERENCES];
    const int n = count > 0 ? initial_list(model, slice, sps, order, list, initial) : 0;
    for (int i = 0; i < count; i++) lists->entries[list][i] = i < n ? initial[i] : h264_reference_entry{-1, 0};
    // A list 1 as long as list 0 and the same swaps its first two.
    if (list == 1 && n > 1) {
      h264_reference_entry first[H264_MAX_LIST_REFERENCES];
      const int n0 = initial_list(model, slice, sps, order, 0, first);
      if (n0 == n && std::equal(first, first + n, initial, same_entry) && count > 0) {
        lists->entries[1][0] = initial[1];
        if (count > 1) lists->entries[1][1] = initial[0];
      }
    }
    modify_list(model, slice, sps, list, lists->entries[list], count);
  }
}

void mark_h264_reference_picture(h264_reference_model* model, const h264_slice& slice, const h264_sps& sps,
                                 const h264_picture_order& order, uint64_t picture, uint8_t tag) {
  const uint8_t current = parity_of(slice);
  const int64_t max_frame_num = max_frame_num_of(sps);
  int first = model->first_field;
  model->first_field = -1;
  if (slice.nal_ref_idc == 0) return;
  // The second field of a pair whose first field is a reference joins its
  // frame store; an IDR field never is one, but marks the first unused.
  const bool second_field = current != H264_FIELD_BOTH && first >= 0 && slice.nal_unit_type != H264_IDR_SLICE &&
                            model->frames[first].frame_num == (slice.mmco5 ? 0 : slice.frame_num) &&
                            model->frames[first].present == (H264_FIELD_BOTH & ~current);
  if (!second_field) first = -1;
  int64_t own_long_term = -1;
  if (slice.nal_unit_type == H264_IDR_SLICE && !second_field) {
    model->frame_count = 0;
    first = -1;
    model->max_long_term_frame_idx = slice.references.long_term_reference ? 0 : -1;
    if (slice.references.long_term_reference) own_long_term = 0;
  } else if (slice.references.adaptive_marking) {
    model->first_field = first;
    own_long_term = run_mmcos(model, slice, sps);
    first = model->first_field;
    model->first_field = -1;
  } else if (!second_field) {
    slide_window(model, sps, slice.frame_num);
  }
  if (own_long_term >= 0) first = free_long_term_index(model, static_cast<uint32_t>(own_long_term), first);
  const uint32_t frame_num = slice.mmco5 ? 0 : slice.frame_num;
  h264_reference_frame* f = first >= 0 ? &model->frames[first] : add_frame(model, frame_num, max_frame_num);
  if (first < 0) {
    f->frame_num = frame_num;
    first = static_cast<int>(f - model->frames);
  }
  f->present = static_cast<uint8_t>(f->present | current);
  if (own_long_term >= 0) {
    f->long_term = static_cast<uint8_t>(f->long_term | current);
    f->long_term_frame_idx = static_cast<uint32_t>(own_long_term);
  } else {
    f->short_term = static_cast<uint8_t>(f->short_term | current);
  }
  for (uint8_t field : {H264_FIELD_TOP, H264_FIELD_BOTTOM}) {
    if ((current & field) == 0) continue;
    const int i = field_index(field);
    f->picture[i] = picture;
    f->tag[i] = tag;
    f->poc[i] = field == H264_FIELD_TOP ? order.top : order.bottom;
  }
  model->have_reference = true;
  model->prev_ref_frame_num = frame_num;
  if (current != H264_FIELD_BOTH && !second_field) model->first_field = first;
}

int h264_entry_pictures(const h264_reference_model& model, const h264_reference_entry& entry, uint64_t pictures[2],
                        uint8_t tags[2]) {
  if (entry.frame < 0 || entry.frame >= model.frame_count) return 0;
  const h264_reference_frame& f = model.frames[entry.frame];
  int n = 0;
  for (uint8_t field : {H264_FIELD_TOP, H264_FIELD_BOTTOM}) {
    if ((entry.fields & field) == 0) continue;
    const int i = field_index(field);
    if (n == 1 && pictures[0] == f.picture[i]) continue;  // a frame: one picture
    pictures[n] = f.picture[i];
    tags[n] = f.tag[i];
    n++;
  }
  return n;
}

}  // namespace annexb
