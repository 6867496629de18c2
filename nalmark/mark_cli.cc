#include "mark_cli.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <string>
#include <vector>

#include "descriptors.h"
#include "mark_args.h"
#include "marker.h"
#include "stream_tool.h"

namespace nalmark {

using namespace annexb;
using namespace streamio;

namespace {

struct mark_args {
  int codec;  // a stream_codec named with --codec, or -1
  bool strict;  // --strict: EXIT_PICTURES_DIFFER after a run that warned of other pictures
  picture_rate fps;  // --fps, or 0 / 0
  mark_mode mode;
  std::vector<marker_request> requests;
  std::vector<keep_range> ranges;  // MODE_KEEP
  // Set by the run (mark_between): a warning said that the output will
  // show other pictures than those asked for.
  bool pictures_differ;
  keep_count counted;              // what the ranges count
};

// A count with its noun, singular for 1: "1 picture", "3 pictures".
std::string counted(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string pictures(uint64_t count) { return counted(count, "picture", "pictures"); }

// "it" for one picture, "them" for more.
const char* it_or_them(uint64_t count) { return count == 1 ? "it" : "them"; }

// "come out" after a count of pictures, "comes out" after one.
const char* come_out(uint64_t count) { return count == 1 ? "comes out" : "come out"; }

// "A" or "A to B".
std::string span_text(uint64_t first, uint64_t last) {
  return first == last ? std::to_string(first) : std::to_string(first) + " to " + std::to_string(last);
}

// Access units first to last: "access unit 30", "access units 30 to 32".
std::string access_unit_span(uint64_t first, uint64_t last) {
  return (first == last ? "access unit " : "access units ") + span_text(first, last);
}

// The start to take instead, where a warning knows one, and what it
// mends: "; start at access unit 0, the IDR picture before it, to show
// them".
std::string start_fix_text(const cut_warning& w, const std::string& mends, const char* before = "it") {
  if (!w.fix_known) return "";
  return "; start at access unit " + std::to_string(w.fix_at) + ", the " +
         (w.fix_kind == FIX_IDR ? "IDR picture" : w.fix_kind == FIX_IRAP ? "IRAP picture" : "recovery point") +
         " before " + before + ", " + mends;
}

// The pictures of a lost reference warning to drop as well, where no
// other picture refers to them and they can be named: those up to
// LOST_PICTURES_NAMED one by one, or a run of access units.
std::string drop_fix_text(const cut_warning& w) {
  if (!w.droppable) return "";
  std::string which;
  if (w.count == w.last - w.access_unit + 1) {
    which = access_unit_span(w.access_unit, w.last);
  } else if (w.count <= LOST_PICTURES_NAMED) {
    which = "access units ";
    for (uint64_t k = 0; k < w.count; k++) {
      which += std::string(k == 0 ? "" : k + 1 == w.count ? " and " : ", ") + std::to_string(w.lost_named[k]);
    }
  } else {
    return "";
  }
  return "; drop " + which + " as well, which nothing else refers to";
}

// The access units to drop as well up to the IDR or BLA picture that
// follows a lost reference warning's last, where the stream decodes
// afresh: "; drop access units 50 to 59 as well, up to the IDR picture of
// access unit 60".
std::string drop_to_fresh_text(const cut_warning& w) {
  if (!w.fresh_follows) return "";
  return "; drop " + access_unit_span(w.access_unit, w.fresh_after - 1) + " as well, up to the " +
         (w.fresh_bla ? "BLA" : "IDR") + " picture of access unit " + std::to_string(w.fresh_after);
}

// The runs of access units the cut drops since the stream last decoded
// afresh, to keep as well, up to the later of the warning's first picture
// and the one it names (drops after those are another cut's): "; keep
// access units 29 and 40 to 44 as well, to make them whole". Past
// DROPPED_RUNS_KEPT runs, the span that holds them.
std::string keep_fix_text(const cut_warning& w, const std::string& mends) {
  const dropped_runs& d = w.dropped;
  const uint64_t limit = std::max(w.access_unit, w.other);
  const uint64_t stored = std::min<uint64_t>(d.count, DROPPED_RUNS_KEPT);
  uint64_t n = 0;
  while (n < stored && d.runs[n].first <= limit) n++;
  if (n == 0) return "";
  if (n == stored && d.count > stored) {
    return "; keep every access unit from " + std::to_string(d.runs[0].first) + " to " +
           std::to_string(std::min(limit, d.end - 1)) + ", " + mends;
  }
  const bool one = n == 1 && d.runs[0].first == std::min(d.runs[0].last, limit);
  std::string which = one ? "access unit " : "access units ";
  for (uint64_t k = 0; k < n; k++) {
    which += std::string(k == 0 ? "" : k + 1 == n ? " and " : ", ") +
             span_text(d.runs[k].first, std::min(d.runs[k].last, limit));
  }
  return "; keep " + which + " as well, " + mends;
}

// The first of the fixes given that applies.
std::string first_fix(std::initializer_list<std::string> fixes) {
  for (const std::string& fix : fixes) {
    if (!fix.empty()) return fix;
  }
  return "";
}

// The start to take instead, else what to keep as well, to show the
// pictures a warning holds for.
std::string show_fix_text(const cut_warning& w) {
  const std::string show = std::string("to show ") + it_or_them(w.count);
  return first_fix({start_fix_text(w, show), keep_fix_text(w, show)});
}

// One warning of a cut, with the mode it holds for when the two differ.
void report_cut_warning(const message_stream& to, const cut_warning& w, bool own_cut) {
  using ull = unsigned long long;
  const std::string mode = own_cut || w.mode < 0 ? "" : "naltoggle mode " + std::to_string(w.mode) + ": ";
  const auto at = static_cast<ull>(w.access_unit);
  switch (w.kind) {
    case WARN_REFERENCE_LOST: {
      // Dropping what no other picture refers to, else the start to take.
      const std::string whole = std::string("to make ") + it_or_them(w.count) + " whole";
      const std::string fix =
          first_fix({drop_fix_text(w), start_fix_text(w, whole), drop_to_fresh_text(w), keep_fix_text(w, whole)});
      const char* why = w.fault == FAULT_DROPPED    ? "which the cut drops"
                        : w.fault == FAULT_NOT_HELD ? "which the cut's decoder does not hold in its place"
                                                    : "which does not decode";
      message(to, "warning: %saccess unit %llu %s access unit %llu, %s: it and the pictures that depend on it will "
              "not decode (%s, up to access unit %llu)%s\n",
              mode.c_str(), at, w.certain ? "refers to" : "may refer to", static_cast<ull>(w.other), why,
              pictures(w.count).c_str(), static_cast<ull>(w.last), fix.c_str());
      break;
    }
    case WARN_RECOVERY_INCOMPLETE: {
      const std::string mends = std::string("to make ") + it_or_them(w.count) + " whole";
      const std::string whole = first_fix({start_fix_text(w, mends), keep_fix_text(w, mends)});
      if (w.recovered && w.other == w.access_unit) {
        // recovery_frame_cnt 0: the recovery point is its own recovery
        // frame, and only what is shown before it is incomplete.
        message(to, "warning: %spictures after the recovery point at %llu that are shown before it are incomplete "
                "(%s, up to access unit %llu)%s\n",
                mode.c_str(), at, pictures(w.count).c_str(), static_cast<ull>(w.last), whole.c_str());
      } else if (w.recovered) {
        message(to, "warning: %spictures after the recovery point at %llu are incomplete until access unit %llu (%s)%s\n",
                mode.c_str(), at, static_cast<ull>(w.other), pictures(w.count).c_str(), whole.c_str());
      } else {
        message(to, "warning: %spictures after the recovery point at %llu are incomplete up to access unit %llu, "
                "where what is kept stops short of the recovery frame (%s)%s\n",
                mode.c_str(), at, static_cast<ull>(w.last), pictures(w.count).c_str(), whole.c_str());
      }
      break;
    }
    case WARN_ORDER_CHANGES:
      if (w.output_order) {
        // H.265: by what each decoder shows.
        std::string poc;
        if (w.poc_unit != UINT64_MAX) {
          poc = ": access unit " + std::to_string(w.poc_unit) + "'s POC reads as " + std::to_string(w.poc_in_cut) +
                " in the cut, not " + std::to_string(w.poc);
        }
        message(to, "warning: %sdisplay order changes: access unit %llu comes out after access unit %llu in the cut, "
                "before it in the stream%s (%s)%s\n",
                mode.c_str(), at, static_cast<ull>(w.other), poc.c_str(), pictures(w.count).c_str(),
                keep_fix_text(w, "to keep the stream's order").c_str());
        break;
      }
      message(to, "warning: %sdisplay order changes: access unit %llu's POC reads as %lld in the cut, not %lld%s (%s)%s\n",
              mode.c_str(), at, static_cast<long long>(w.poc_in_cut), static_cast<long long>(w.poc),
              w.reset_dropped ? " counted from the IDR picture or MMCO 5 that the cut drops" : "",
              pictures(w.count).c_str(), keep_fix_text(w, "to keep the stream's order").c_str());
      break;
    case WARN_FIELD_PAIR_SPLIT: {
      // Each split pair named, up to FIELD_PAIRS_NAMED.
      std::string more;
      for (uint64_t k = 0; k + 1 < std::min(w.count, FIELD_PAIRS_NAMED); k++) {
        more += ", access unit " + std::to_string(w.more_pairs[k][0]) + " one of the pair with " +
                std::to_string(w.more_pairs[k][1]);
      }
      if (w.count > FIELD_PAIRS_NAMED) more += ", and " + counted(w.count - FIELD_PAIRS_NAMED, "more", "more");
      if (w.count > 1) more += " (" + std::to_string(w.count) + " pairs)";
      message(to, "warning: %saccess unit %llu keeps one field of the pair with access unit %llu%s; keep both fields of "
              "a pair or neither\n",
              mode.c_str(), at, static_cast<ull>(w.other), more.c_str());
      break;
    }
    case WARN_PARAMETERS_MISSING: {
      // "a VPS", "an SPS and a PPS", "a VPS, an SPS and a PPS"...
      const char* names[3];
      int n = 0;
      if (w.vps) names[n++] = "a VPS";
      if (w.sps) names[n++] = "an SPS";
      if (w.pps) names[n++] = "a PPS";
      std::string needs;
      for (int i = 0; i < n; i++) needs += std::string(i == 0 ? "" : i + 1 == n ? " and " : ", ") + names[i];
      const bool one = n == 1;
      message(to, "warning: %saccess unit %llu needs %s that no kept access unit sends%s (%s); keep an access unit that "
              "sends %s%s\n",
              mode.c_str(), at, needs.c_str(), own_cut ? ", too long to send again" : "", pictures(w.count).c_str(),
              one ? "it" : "them", own_cut ? "" : one ? ", or cut with keep, which sends it again"
                                                  : ", or cut with keep, which sends them again");
      break;
    }
    case WARN_RASL_ORPHANED: {
      const bool one = w.access_unit == w.last;
      const std::string show = std::string("to show ") + it_or_them(w.count);
      message(to, "warning: %s%s %s with no IRAP picture kept in front: decoders drop %s, so %s fewer %s%s\n",
              mode.c_str(), access_unit_span(w.access_unit, w.last).c_str(), one ? "is a RASL picture" : "are RASL pictures",
              one ? "it" : "them", pictures(w.count).c_str(), come_out(w.count),
              first_fix({start_fix_text(w, show, one ? "its CRA picture" : "their CRA picture"), keep_fix_text(w, show)})
                  .c_str());
      break;
    }
    case WARN_RASL_SKIPPED: {
      // The CRA picture begins the cut (or follows its end of sequence), or
      // is only its first random access point, behind pictures kept in
      // front of it: what becomes of those is said first.
      const leading_pictures& lead = w.leading;
      const char* where = w.after_eos ? "follows an end of sequence in the cut" : "begins the cut";
      std::string before;
      if (lead.count > 0) {
        where = w.after_eos ? "is the first random access point after an end of sequence in the cut"
                            : "is the cut's first random access point";
        const bool one = lead.count == 1;
        const std::string kept = one ? "the picture kept before it" : "the " + pictures(lead.count) + " kept before it";
        before = lead.broken == lead.count ? kept + " will not decode"
                 : lead.broken == 0        ? kept + (one ? " decodes" : " decode")
                                           : std::to_string(lead.broken) + " of " + kept + " will not decode";
        before += " (" + access_unit_span(lead.first, lead.last) + "), and ";
      }
      const std::string show = lead.count > 0 ? "to show them all" : std::string("to show ") + it_or_them(w.count);
      message(to, "warning: %sthe CRA picture of access unit %llu %s: %sdecoders drop its RASL pictures, so %s fewer %s "
              "(%s)%s\n",
              mode.c_str(), static_cast<ull>(w.other), where, before.c_str(), pictures(w.count).c_str(),
              come_out(w.count), access_unit_span(w.access_unit, w.last).c_str(),
              first_fix({start_fix_text(w, show), keep_fix_text(w, show)}).c_str());
      break;
    }
    case WARN_RASL_SHOWN: {
      // RASL pictures of a CRA picture whose end of sequence the cut
      // drops, and pictures that wait for output where the stream's
      // decoders drop what waits.
      const char* what = w.rasl_shown == w.count ? "its RASL pictures"
                         : w.rasl_shown == 0     ? "the pictures still waiting for output there"
                                                 : "its RASL pictures and the pictures still waiting for output there";
      // RASL pictures alone, in a run: no other picture refers to them.
      const bool rasl_run = w.rasl_shown == w.count && w.count == w.last - w.access_unit + 1;
      const std::string keep = keep_fix_text(w, "to drop them as the stream's decoders do");
      const std::string fix =
          rasl_run ? "; drop " + access_unit_span(w.access_unit, w.last) + " as well, which nothing else refers to" : keep;
      if (w.after_eos) {
        message(to, "warning: %sthe cut drops the end of sequence in front of the CRA picture of access unit %llu: "
                "decoders show %s, which the stream's decoders drop, so %s more %s (%s)%s\n",
                mode.c_str(), static_cast<ull>(w.other), what, pictures(w.count).c_str(), come_out(w.count),
                access_unit_span(w.access_unit, w.last).c_str(), fix.c_str());
      } else {
        message(to, "warning: %sthe cut drops the IRAP picture of access unit %llu, where the stream's decoders drop "
                "the pictures still waiting for output: decoders show them, so %s more %s (%s)%s\n",
                mode.c_str(), static_cast<ull>(w.other), pictures(w.count).c_str(), come_out(w.count),
                access_unit_span(w.access_unit, w.last).c_str(), keep.c_str());
      }
      break;
    }
    case WARN_NOT_SHOWN:
      message(to, "warning: %saccess unit %llu comes before any IDR picture or recovery point of the cut, and ffmpeg "
              "shows nothing before one: %s %s not come out (%s)%s\n",
              mode.c_str(), at, pictures(w.count).c_str(), w.count == 1 ? "does" : "do",
              access_unit_span(w.access_unit, w.last).c_str(), show_fix_text(w).c_str());
      break;
    case WARN_WITHHELD_AT_END:
      message(to, "warning: %sffmpeg withholds access unit %llu at the end, as decoded before the cut's first whole "
              "picture came out: %s fewer %s (%s; -flags output_corrupt shows %s)%s\n",
              mode.c_str(), at, pictures(w.count).c_str(), come_out(w.count),
              access_unit_span(w.access_unit, w.last).c_str(), it_or_them(w.count), show_fix_text(w).c_str());
      break;
    case CUT_WARNING_KINDS:
      break;
  }
}

// Where the cut warnings go as they settle during a run.
struct warning_teller {
  const message_stream* to;
  bool own_cut;  // keep: the cut is nalmark's own, not naltoggle's in one mode
};

void tell_warning(void* ctx, const cut_warning& w) {
  const auto* teller = static_cast<const warning_teller*>(ctx);
  report_cut_warning(*teller->to, w, teller->own_cut);
}

// A rate of num / den a second: "25", "30000/1001".
std::string rate_text(uint64_t num, uint64_t den) {
  const uint64_t common = std::gcd(num, den);
  num /= common;
  den /= common;
  return den == 1 ? std::to_string(num) : std::to_string(num) + "/" + std::to_string(den);
}

// The totals of --list: the pictures by structure (and whether the stream
// is interlaced), the random access points by kind, and the rate and
// where it comes from.
std::string totals_text(const char* input_name, const mark_state& ms) {
  const listing_totals& t = ms.totals;
  const bool h265 = ms.reader.codec == CODEC_H265;
  // "fields" goes with the bottom count, as in "2 top and 1 bottom field".
  std::string text = std::string(input_name) + " holds " + counted(ms.access_units, "access unit", "access units") +
                     ": " + counted(t.frames, "frame", "frames");
  if (t.mbaff_frames > 0) text += " (" + std::to_string(t.mbaff_frames) + " MBAFF)";
  text += ", " + std::to_string(t.top_fields) + " top and " + counted(t.bottom_fields, "bottom field", "bottom fields");
  if (t.unknown_structure > 0) {
    text += ", " + counted(t.unknown_structure, "picture of unknown structure", "pictures of unknown structure");
  }
  const bool fields = t.top_fields + t.bottom_fields > 0;
  text += fields || t.mbaff_frames > 0 ? ", interlaced" : ", progressive";
  if (h265 && fields) text += ", each field a picture";
  // The random access points, by kind.
  std::string points;
  auto add_kind = [&points](uint64_t count, const char* one, const char* many) {
    if (count == 0) return;
    points += (points.empty() ? "" : ", ") + counted(count, one, many);
  };
  add_kind(t.idr_pictures, "IDR picture", "IDR pictures");
  add_kind(t.cra_pictures, "CRA picture", "CRA pictures");
  add_kind(t.bla_pictures, "BLA picture", "BLA pictures");
  add_kind(t.recovery_points, "recovery point", "recovery points");
  text += "; " + (points.empty() ? std::string("no random access point") : points);
  // The rate: the user's, else the stream's (H.264's tick is a field
  // period, two to a frame).
  const char* unit = h265 && fields ? " pictures a second" : " fps";
  if (ms.window.places.rate.num != 0) {
    text += "; " + rate_text(ms.window.places.rate.num, ms.window.places.rate.den) + unit + ", from --fps";
  } else if (t.num_units_in_tick != 0) {
    // ticks_per_picture: two field periods for an H.264 frame.
    const uint64_t per_picture =
        static_cast<uint64_t>(t.num_units_in_tick) * static_cast<uint64_t>(t.ticks_per_picture);
    text += "; " + rate_text(t.time_scale, per_picture) + unit + ", from the " + (t.rate_from_vps ? "VPS" : "SPS");
    if (t.timing_varies) text += " (it changes within the stream)";
  } else if (t.unfixed_units_in_tick != 0) {
    const std::string most = rate_text(t.unfixed_time_scale, 2 * static_cast<uint64_t>(t.unfixed_units_in_tick));
    text += "; no fixed rate in the stream (its SPS gives " + most +
            " fps with fixed_frame_rate_flag 0: --fps " + most + " takes it)";
  } else {
    text += "; no fixed rate in the stream (--fps gives one)";
  }
  return text;
}

// What the run found that the user should know, though it succeeded: a
// stream read by the short rule, the totals of --list, and cuts that will
// not decode cleanly.
void report_findings(const message_stream& to, const stream_paths& paths, const mark_state& ms) {
  const access_unit_findings& found = ms.reader.findings;
  // H.265's access units do not rest on the slice headers: only what the
  // listing tells of the pictures does.
  const bool h265 = ms.mode != MODE_STRIP && ms.reader.codec == CODEC_H265;
  const char* const without = h265 ? "their order counts and structure are not known"
                                   : "its access units are found by first_mb_in_slice alone";
  if (ms.mode != MODE_STRIP && found.slices_without_parameters > 0) {
    message(to, "%s: slices refer to parameter sets the stream does not hold (cut from another stream?); %s\n",
            paths.input_name, without);
  }
  if (ms.mode != MODE_STRIP && found.unreadable_slices > 0) {
    const bool one = found.unreadable_slices == 1;
    const char* const unknown = h265 ? one ? "its order count and structure are not known"
                                           : "their order counts and structure are not known"
                                : one ? "its access unit is found by first_mb_in_slice alone"
                                      : "their access units are found by first_mb_in_slice alone";
    message(to, "%s: %s %s; %s\n", paths.input_name,
            counted(found.unreadable_slices, "slice header", "slice headers").c_str(),
            one ? "does not parse" : "do not parse", unknown);
  }
  if (ms.mode != MODE_STRIP && found.cut_off_sei > 0) {
    const bool one = found.cut_off_sei == 1;
    message(to, "%s: %s %s longer than the %zu bytes nalmark reads of one, and %s messages run past them: %s behind "
            "those goes unseen\n",
            paths.input_name, counted(found.cut_off_sei, "SEI unit", "SEI units").c_str(), one ? "is" : "are",
            UNIT_HEAD_MAX, one ? "its" : "their",
            ms.reader.codec == CODEC_H265 ? "a picture timing message" : "a recovery point");
  }
  if (ms.mode == MODE_LIST) message(to, "%s\n", totals_text(paths.input_name, ms).c_str());
  const cut_watch& cuts = ms.cuts;
  for (size_t k = 0; k < std::min(cuts.idle_count, IDLE_MARKERS_NAMED); k++) {
    const idle_marker& idle = cuts.idle[k];
    const auto at = static_cast<unsigned long long>(idle.access_unit);
    if (idle.latched && !idle.copying) {
      // Off in mode 0, latched on in mode 1: said for each mode, as the
      // cut warnings are where the two modes differ.
      message(to, "warning: naltoggle mode 0: the marker 0x%02X before access unit %llu changes nothing: copying is "
              "already off there\n", idle.code, at);
      message(to, "warning: naltoggle mode 1: the marker 0x%02X before access unit %llu changes nothing: copying is "
              "latched on there\n", idle.code, at);
      continue;
    }
    message(to, "warning: the marker 0x%02X before access unit %llu changes nothing: copying is %s there\n", idle.code,
            at, idle.copying ? "already on" : "already off");
  }
  if (cuts.idle_count > IDLE_MARKERS_NAMED) {
    const size_t more = cuts.idle_count - IDLE_MARKERS_NAMED;
    message(to, "warning: %s change%s nothing\n", counted(more, "more marker", "more markers").c_str(),
            more == 1 ? "s" : "");
  }
  // Those settled during the run were told then.
  for (size_t k = ms.warnings_told; k < cuts.warning_count; k++) {
    report_cut_warning(to, cuts.warnings[k], ms.mode == MODE_KEEP);
  }
  if (cuts.warnings_untold > 0) {
    message(to, "warning: %s of cuts that will not decode\n",
            counted(cuts.warnings_untold, "more warning", "more warnings").c_str());
  }
}

// Warns of a range that begins in the stream and ends past its last
// access unit: what the stream holds of it (first to the last access unit)
// is kept, or cut out.
void report_range_cut_short(const message_stream& to, const stream_paths& paths, const mark_state& ms,
                            const std::string& range, const char* does, uint64_t first) {
  const uint64_t last = ms.access_units - 1;
  message(to, "warning: %s holds %s (%s): %s %s %s\n", paths.input_name,
          counted(ms.access_units, "access unit", "access units").c_str(), span_text(0, last).c_str(), range.c_str(),
          does, span_text(first, last).c_str());
}

// Warns of a --codec that the stream's parameter sets belie: its reading
// is nonsense, whatever else the run says.
void report_misnamed_codec(const message_stream& to, const stream_paths& paths, const mark_state& ms) {
  if (!ms.codec_misnamed) return;
  const bool h265 = ms.reader.codec == CODEC_H265;
  message(to, "warning: %s reads as %s (its parameter sets), not as the %s that --codec names\n", paths.input_name,
          h265 ? "H.264" : "H.265", h265 ? "H.265" : "H.264");
}

// A time in microseconds as seconds, to as many decimals as it needs:
// "3", "3.5".
std::string seconds_text(uint64_t microseconds) {
  std::string text = std::to_string(microseconds / 1000000);
  if (microseconds % 1000000 == 0) return text;
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, "%06llu", static_cast<unsigned long long>(microseconds % 1000000));
  std::string digits = fraction;
  return text + "." + digits.substr(0, digits.find_last_not_of('0') + 1);
}

// A keep range as given, after merging: frames:A-B, time:S-E.
std::string range_text(keep_count counted, const keep_range& range) {
  const bool to_end = range.last == UINT64_MAX;
  if (counted == KEEP_TIME) {
    return "time:" + seconds_text(range.first) + "-" + (to_end ? "" : seconds_text(range.last + 1));
  }
  const std::string first = (counted == KEEP_FRAMES ? "frames:" : "") + std::to_string(range.first);
  if (range.last == range.first) return first;
  return first + "-" + (to_end ? "" : std::to_string(range.last));
}

// A bound of a fix: "frames:90", "time:3".
std::string bound_text(keep_count counted, uint64_t value) {
  return counted == KEEP_TIME ? "time:" + seconds_text(value) : "frames:" + std::to_string(value);
}

// "keep frames:90-179 frames:200-".
std::string keep_text(keep_count counted, const std::vector<keep_range>& ranges) {
  std::string text = "keep";
  for (const keep_range& range : ranges) {
    text += ' ';
    text += range_text(counted, range);
  }
  return text;
}

const char* random_text(scout_random random) {
  switch (random) {
    case RANDOM_IDR:
      return "an IDR picture";
    case RANDOM_CRA:
      return "a CRA picture";
    case RANDOM_BLA:
      return "a BLA picture";
    case RANDOM_RECOVERY:
      return "a recovery point";
    case RANDOM_NONE:
      break;
  }
  return "a picture";
}

// keep frames: and time:: the RASL pictures left out of a range that
// begins at their CRA picture, and, after warnings that the cut is not
// exact, the fixes that the fixer's trials and clean ends found exact
// (range_fix.h): the start, the leading pictures to leave out, or the end,
// cut short or run on.
void report_range_fixes(const message_stream& to, const mark_state& ms) {
  using ull = unsigned long long;
  const range_fixer& fix = ms.fix;
  if (!fix.on) return;
  const keep_count by = fix.counted;
  std::vector<keep_range> asked(fix.ranges, fix.ranges + fix.range_count);
  if (fix.rasl_count > 0) {
    const bool one = fix.rasl_count == 1;
    message(to, "%s leaves out the RASL %s of the CRA picture of access unit %llu (%s): %s shown before it\n",
            keep_text(by, asked).c_str(), one ? "picture" : "pictures", static_cast<ull>(fix.rasl_cra),
            access_unit_span(fix.rasl_first, fix.rasl_last).c_str(), one ? "it is" : "they are");
  }
  if (ms.cuts.warning_count == 0 && ms.cuts.warnings_untold == 0) return;
  // A frames: range past the last picture keeps what there is (said as
  // such), and so does its fix.
  const uint64_t shown = ms.scout->pictures_shown;
  if (by == KEEP_FRAMES && shown > 0 && asked.back().last != UINT64_MAX && asked.back().last >= shown) {
    asked.back().last = shown - 1;
  }
  const range_trial& start = fix.trials[TRIAL_START];
  const range_trial& leading = fix.trials[TRIAL_LEADING];
  const range_trial& end = fix.trials[TRIAL_END];
  std::vector<keep_range> fixed = asked;
  const auto start_text = [&](const range_trial& t) {
    return bound_text(by, t.ranges[0].first) + " (access unit " + std::to_string(t.from) + ", " +
           random_text(t.random) + ")";
  };
  if (start.exact || leading.exact) {
    std::string text;
    if (start.exact) {
      fixed.front().first = start.ranges[0].first;
      text = "start at " + start_text(start) + " for an exact cut: " + keep_text(by, fixed);
    }
    if (leading.exact) {
      fixed.front().first = leading.ranges[0].first;
      const keep_range left_out{asked.front().first, fixed.front().first - 1, nullptr};
      text += (text.empty() ? "" : "; or ") + std::string("start at ") + start_text(leading) +
              ", leaving out its leading pictures (" + range_text(by, left_out) + "): " + keep_text(by, fixed);
    }
    message(to, "%s\n", text.c_str());
    return;
  }
  // The end: "end at frames:183" names the last frame kept, "end at
  // time:6.1" the time the range stops short of, as the ranges do.
  const auto end_text = [by](uint64_t last) { return bound_text(by, by == KEEP_TIME ? last + 1 : last); };
  std::string text;
  if (const clean_end* shorter = exact_clean_end(fix, ms.cuts, asked.back().first)) {
    fixed.back().last = shorter->last;
    text = "end at " + end_text(shorter->last) + " for an exact cut: " + keep_text(by, fixed);
  }
  if (end.exact) {
    std::vector<keep_range> longer = asked;
    longer.back().last = end.last;
    const keep_range more{asked.back().last + 1, end.last, nullptr};
    text += (text.empty() ? "for an exact cut, keep " : "; or keep ") + range_text(by, more) +
            " as well, which will then show too: " + keep_text(by, longer);
  }
  if (text.empty() && start.stopped) {
    // Both ends: the trial of the start, cut short at a clean end.
    if (const clean_end* shorter = exact_clean_end(fix, start.watch, start.ranges[fix.range_count - 1].first)) {
      fixed.front().first = start.ranges[0].first;
      fixed.back().last = shorter->last;
      text = "start at " + start_text(start) + " and end at " + end_text(shorter->last) + " for an exact cut: " +
             keep_text(by, fixed);
    }
  }
  if (!text.empty()) message(to, "%s\n", text.c_str());
}

// keep frames: and time: ranges past the stream's end, as for access
// units: a frames: range that ends past the last picture shown keeps what
// there is, with a warning; a range that begins past it, or a time: range
// that begins after the last picture's pts, fails the run. Returns the
// exit status.
int report_pictures_unplaced(const message_stream& to, const stream_paths& paths, const mark_state& ms,
                             bool* cut_short) {
  const display_scout& scout = *ms.scout;
  const uint64_t shown = scout.pictures_shown;
  const bool by_time = scout.counted == KEEP_TIME;
  // The first display place, or microsecond, past the stream.
  const uint64_t end = !by_time ? shown : shown == 0 ? 0 : scout.last_pts + 1;
  std::string missing;
  for (size_t r = 0; r < ms.keep.range_count; r++) {
    const keep_range& range = ms.keep.ranges[r];
    if (range.first < end) {
      if (!by_time && range.last != UINT64_MAX && range.last >= shown) {
        message(to, "warning: %s shows %s (%s): keep %s keeps %s\n", paths.input_name, pictures(shown).c_str(),
                span_text(0, shown - 1).c_str(), range_text(scout.counted, range).c_str(),
                span_text(range.first, shown - 1).c_str());
        *cut_short = true;
      }
      continue;
    }
    missing += (missing.empty() ? "" : ", ") + range_text(scout.counted, range);
  }
  if (missing.empty()) return EXIT_OK;
  const std::string last = by_time && shown > 0 ? ", the last at " + seconds_text(scout.last_pts) + " s" : "";
  message(to, "%s shows %s%s; ranges past its end: %s\n", paths.input_name, pictures(shown).c_str(), last.c_str(),
          missing.c_str());
  return EXIT_FAILURE_STATUS;
}

// Says which markers were not placed, each pair once, though a range
// stands for two markers, and warns of a range that ends past the stream's
// end but begins in it: it holds for what there is (*cut_short is set
// then). Only markers or ranges wholly past the end fail the run. Returns
// the exit status.
int report_unplaced(const message_stream& to, const stream_paths& paths, const mark_state& ms, bool* cut_short) {
  if (ms.scout != nullptr) return report_pictures_unplaced(to, paths, ms, cut_short);
  if (ms.mode == MODE_KEEP) {
    // A range that ends past the last access unit names access units the
    // stream does not hold; one to the end does not.
    std::string missing;
    for (size_t r = 0; r < ms.keep.range_count; r++) {
      const keep_range& range = ms.keep.ranges[r];
      if (range.last != UINT64_MAX && range.last < ms.access_units) continue;
      if (range.last == UINT64_MAX && range.first < ms.access_units) continue;
      const std::string text = range_text(KEEP_ACCESS_UNITS, range);
      if (range.first < ms.access_units) {
        report_range_cut_short(to, paths, ms, "keep " + text, "keeps", range.first);
        *cut_short = true;
        continue;
      }
      missing += missing.empty() ? "" : ", ";
      missing += text;
    }
    if (missing.empty()) return EXIT_OK;
    message(to, "%s holds %s; ranges past its end: %s\n", paths.input_name,
            counted(ms.access_units, "access unit", "access units").c_str(), missing.c_str());
    return EXIT_FAILURE_STATUS;
  }
  std::string missing;
  std::vector<const char*> named;
  for (size_t r = ms.next_request; r < ms.request_count; r++) {
    const marker_request& request = ms.requests[r];
    // The on marker that closes a range at the stream's last access unit
    // is needless: nothing follows it.
    if (request.closes_range && request.access_unit == ms.access_units) continue;
    const char* text = request.text;
    if (std::find(named.begin(), named.end(), text) != named.end()) continue;
    named.push_back(text);
    // The on marker of a range whose off marker was placed: the range is
    // cut out to the end, as far as it goes in the stream. The two
    // requests of a range share their text.
    const marker_request* off = nullptr;
    for (size_t p = 0; p < ms.next_request && request.closes_range; p++) {
      if (ms.requests[p].text == text) off = &ms.requests[p];
    }
    if (off != nullptr) {
      report_range_cut_short(to, paths, ms, text, "cuts out", off->access_unit);
      *cut_short = true;
      continue;
    }
    missing += missing.empty() ? "" : ", ";
    missing += text;
  }
  if (missing.empty()) return EXIT_OK;
  message(to, "%s holds %s; markers not placed: %s\n", paths.input_name,
          counted(ms.access_units, "access unit", "access units").c_str(), missing.c_str());
  return EXIT_FAILURE_STATUS;
}

// Reads the arguments; pairs that do not parse are refused here, before
// any file is opened or created.
parse_result parse_args(void* ctx, int argc, char** argv, stream_run* run) {
  auto* args = static_cast<mark_args*>(ctx);
  args->codec = -1;
  // --strict comes first too, before or after --codec C.
  const auto take_strict = [&] {
    if (argc < 2 || std::strcmp(argv[1], "--strict") != 0) return;
    args->strict = true;
    argv++;
    argc--;
  };
  take_strict();
  // --codec C comes first of all; what follows is read as without it.
  if (argc >= 2 && std::strcmp(argv[1], "--codec") == 0) {
    if (argc < 3) return PARSE_USAGE;
    if (std::strcmp(argv[2], "h264") == 0) {
      args->codec = CODEC_H264;
    } else if (std::strcmp(argv[2], "h265") == 0) {
      args->codec = CODEC_H265;
    } else {
      message(run->report, "bad codec '%s': the codec is h264 or h265\n", argv[2]);
      return PARSE_USAGE;
    }
    // argv[0] is not read below.
    argv += 2;
    argc -= 2;
  }
  take_strict();
  // --fps RATE comes next, with --list or keep time:.
  bool fps_given = false;
  if (argc >= 2 && std::strcmp(argv[1], "--fps") == 0) {
    if (argc < 3) return PARSE_USAGE;
    if (!parse_picture_rate(argv[2], &args->fps.num, &args->fps.den)) {
      message(run->report, "bad rate '%s': a rate is a number (25, 29.97) or a fraction (30000/1001)\n", argv[2]);
      return PARSE_USAGE;
    }
    fps_given = true;
    argv += 2;
    argc -= 2;
  }
  const char* const fps_forms = "nalmark --fps RATE --list input, nalmark --fps RATE input output keep time:S-E";
  // An operand that begins with - (but - itself) is an option, and
  // --list is the only one, first.
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] != '-' || argv[i][1] == '\0' || (i == 1 && std::strcmp(argv[i], "--list") == 0)) continue;
    if (std::strcmp(argv[i], "--list") == 0) {
      message(run->report, "--list comes first: nalmark --list input\n");
    } else if (std::strcmp(argv[i], "--codec") == 0) {
      message(run->report, "--codec comes first: nalmark --codec h264|h265 ...\n");
    } else if (std::strcmp(argv[i], "--fps") == 0) {
      message(run->report, "--fps comes before --list or the input: %s\n", fps_forms);
    } else if (std::strcmp(argv[i], "--strict") == 0) {
      message(run->report, "--strict comes first: nalmark --strict ...\n");
    } else {
      message(run->report, "unknown option '%s'\n", argv[i]);
    }
    return PARSE_USAGE;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--list") == 0) {
    // Only the input is read: the table alone on standard output, every
    // message on standard error. More operands are a slip, never an input
    // named --list and an output to write over.
    if (argc != 3) return PARSE_USAGE;
    read_stream_paths(argv[2], nullptr, &run->paths, &run->report, &run->listing_fd);
    args->mode = MODE_LIST;
    return PARSE_RUN;
  }
  if (argc < 3) return PARSE_USAGE;
  read_stream_paths(argv[1], argv[2], &run->paths, &run->report, &run->listing_fd);
  args->mode = argc == 4 && std::strcmp(argv[3], "strip") == 0 ? MODE_STRIP : MODE_MARK;
  if (argc >= 4 && std::strcmp(argv[3], "keep") == 0) {
    args->mode = MODE_KEEP;
    const char* bad_range = nullptr;
    const char* why = nullptr;
    if (argc == 4) return PARSE_USAGE;
    if (!parse_keep_ranges(argv + 4, argc - 4, &args->ranges, &args->counted, &bad_range, &why)) {
      message(run->report, "bad range '%s': %s\n", bad_range, why);
      return PARSE_USAGE;
    }
  }
  if (fps_given && (args->mode != MODE_KEEP || args->counted != KEEP_TIME)) {
    message(run->report, "--fps goes with --list and keep time: ranges: %s\n", fps_forms);
    return PARSE_USAGE;
  }
  if (args->mode == MODE_KEEP) return PARSE_RUN;
  const char* bad_pair = nullptr;
  const char* why = nullptr;
  if (args->mode == MODE_MARK && !parse_marker_requests(argv + 3, argc - 3, &args->requests, &bad_pair, &why)) {
    message(run->report, "bad pair '%s': %s\n", bad_pair, why);
    return PARSE_USAGE;
  }
  return PARSE_RUN;
}

// Marks, strips or lists between the open files. keep frames: and time:
// read the input through a scout on a thread of its own, whose reads the
// run's end stops.
core_outcome mark_between(void* ctx, stream_run* run) {
  auto* args = static_cast<mark_args*>(ctx);
  mark_state ms;
  core_outcome outcome{};
  const bool by_pictures = args->mode == MODE_KEEP && args->counted != KEEP_ACCESS_UNITS;
  // A regular file is read twice, by the scout and by the run, each on its
  // own; a pipe's bytes go through the scout, whose reads the run's end
  // must be able to stop.
  positioned_input positioned;
  const bool own = by_pictures && open_positioned_input(&positioned, run->files.input_fd);
  const byte_source own_input{read_positioned, &positioned};
  stoppable_input stoppable;
  const bool through_scout = by_pictures && !own;
  if (through_scout) open_stoppable_input(&stoppable, run->files.input_fd);
  const byte_source input = through_scout ? byte_source{read_stoppable_fd, &stoppable} : input_source(run);
  const keep_range* ranges = args->ranges.data();
  if (mark_init(&ms, input, output_sink(run), listing_sink(run), args->mode, args->requests.data(),
                args->requests.size()) &&
      (args->mode != MODE_KEEP ||
       (by_pictures ? mark_keep_pictures(&ms, ranges, args->ranges.size(), args->counted, args->fps,
                                         own ? nullptr : stop_stoppable_read, &stoppable, own ? &own_input : nullptr)
                    : mark_keep(&ms, ranges, args->ranges.size())))) {
    if (args->codec >= 0) mark_force_codec(&ms, static_cast<stream_codec>(args->codec));
    ms.window.places.rate = args->fps;
    // Cut warnings are told as soon as they settle, the rest at the end.
    warning_teller teller{&run->report, args->mode == MODE_KEEP};
    ms.tell_warning = tell_warning;
    ms.tell_ctx = &teller;
    mark_stream(&ms);
    outcome = core_ran(ms.failure, mark_scanner(ms), ms.out);
    report_misnamed_codec(run->report, run->paths, ms);
    if (ms.failure.kind == FAIL_REFUSED) {
      message(run->report, "%s gives no picture rate at access unit %llu, which time: ranges need: give one with "
              "--fps RATE\n", run->paths.input_name, static_cast<unsigned long long>(ms.failure.unit));
    }
    if (ms.failure.kind == FAIL_NONE) {
      bool cut_short = false;
      outcome.status = report_unplaced(run->report, run->paths, ms, &cut_short);
      if (outcome.status == EXIT_OK) {
        report_findings(run->report, run->paths, ms);
        report_range_fixes(run->report, ms);
      }
      // A run that ends in EXIT_OK told every cut warning, during the run
      // or in report_findings; each says that pictures break, go missing
      // or come in excess. The notes that change no picture (markers that
      // change nothing, a --codec the stream belies, what the reader could
      // not read) do not count. --list and strip drop no access unit, so
      // nothing counts there.
      args->pictures_differ = cut_short || ms.cuts.warning_count > 0;
    }
  }
  mark_release(&ms);
  if (through_scout) close_stoppable_input(&stoppable);
  return outcome;
}

const char* const USAGE_OPERANDS[] = {"[--strict] [--codec h264|h265] input output [au:code ...]",
                                      "[--strict] [--codec h264|h265] [--fps rate] input output keep range ...",
                                      "[--strict] [--codec h264|h265] input output strip",
                                      "[--codec h264|h265] [--fps rate] --list input", nullptr};

const char* const HELP = "Copies the H.264 or H.265 Annex B byte stream input to output byte for byte,\n"
                         "with a switch marker (00 00 01 26 1C 01 code 80) in front of each access unit\n"
                         "named, or, with strip, without any marker-shaped unit; with keep, writes the\n"
                         "units of the access units in the ranges alone, with a copy of a parameter set\n"
                         "that only a dropped access unit sent; with --list, writes a line per access\n"
                         "unit (H.264 7.4.1.2.4, H.265 7.4.2.4.4, in decode order) to standard output.\n"
                         "  input          the stream: a file, a pipe, or - for standard input\n"
                         "  output         the new stream, created or truncated, or - for standard output\n"
                         "                 (the lines then go to standard error)\n"
                         "  au             an access unit, counted from 0 in stream order\n"
                         "  code           on (0xA0), off (0x00), latch (0x55), in any case, or a byte\n"
                         "                 in hex (0x12)\n"
                         "  first-last:off access units first to last cut out: first:off, then an on\n"
                         "                 marker before last + 1 (none after the last access unit)\n"
                         "  first-:off     access units first to the end cut out\n"
                         "  range          with keep: access units A, A-B, or A- to the end; or the\n"
                         "                 pictures shown at display places frames:A, frames:A-B,\n"
                         "                 frames:A-, or at times time:S-E (S <= pts < E), time:S-, in\n"
                         "                 seconds (3.5) or HH:MM:SS.mmm; ranges of one kind\n"
                         "  --codec C      read the stream as h264 or h265 rather than as its first\n"
                         "                 units look\n"
                         "  --fps RATE     with --list and keep time:, pictures a second (25, 29.97,\n"
                         "                 30000/1001) for the pts, over the stream's own timing\n"
                         "  --strict       exit with status 3 when a warning says that the output will\n"
                         "                 show other pictures than those asked for (the output is\n"
                         "                 still written whole)\n"
                         "  -h, --help     this text\n"
                         "  -V, --version  the version\n"
                         "Examples:\n"
                         "  nalmark --list camera.264 | awk -F'\\t' '$6 != \"-\" { print $1, $6, $7 }'\n"
                         "      the random access points, with their display places, to choose where\n"
                         "      a cut starts\n"
                         "  nalmark camera.264 cut.264 keep 100-199\n"
                         "      access units 100 to 199 alone, with the parameter sets they need\n"
                         "  nalmark camera.264 cut.264 keep time:00:01:00-00:02:00\n"
                         "      the access units of the pictures shown in the second minute\n"
                         "  nalmark camera.264 marked.264 100-199:off\n"
                         "      switch markers that make naltoggle cut access units 100 to 199 out\n";

void report_held_full(const message_stream& to, const char* input_name, const failure_record& failure) {
  message(to,
          "%s holds more than %zu MiB of units between two pictures (at nalu %llu); nalmark cannot tell where the "
          "access unit begins\n",
          input_name, HELD_BYTES_MAX >> 20, static_cast<unsigned long long>(failure.unit));
}

const stream_tool NALMARK = {"nalmark", false,   true,          USAGE_OPERANDS,  HELP, nullptr, nullptr,
                             report_held_full, parse_args, mark_between};

}  // namespace

int run_marker(int argc, char** argv) {
  mark_args args{};
  const int status = run_stream_tool(NALMARK, &args, argc, argv);
  // Only a run that succeeded to its last close becomes EXIT_PICTURES_DIFFER:
  // a failure or an interrupt says more.
  return status == EXIT_OK && args.strict && args.pictures_differ ? EXIT_PICTURES_DIFFER : status;
}

}  // namespace nalmark
