#include "codec_guess.h"

#include "h264_syntax.h"
#include "h265_syntax.h"
#include "switch_marker.h"

namespace annexb {

int h264_header_score(uint8_t first) {
  if ((first & 0x80) != 0) return 0;  // forbidden_zero_bit
  const int ref_idc = first >> 5 & 3;
  const int type = first & 0x1F;
  switch (type) {
    case H264_SLICE:
    case H264_PREFIX:
    case H264_SUBSET_SPS:
    case H264_AUXILIARY_SLICE:
    case H264_SLICE_EXTENSION:
    case H264_SLICE_DEPTH_EXTENSION:
      return 2;
    case H264_PARTITION_A:  // legal, but only in the Extended profile
    case H264_PARTITION_B:
    case H264_PARTITION_C:
      return 1;
    case H264_IDR_SLICE:
    case H264_SPS:
    case H264_PPS:
    case H264_SPS_EXTENSION:
      return ref_idc != 0 ? 2 : 0;
    case H264_SEI:
    case H264_AUD:
    case H264_END_OF_SEQUENCE:
    case H264_END_OF_STREAM:
    case H264_FILLER:
      return ref_idc == 0 ? 2 : 0;
    default:  // 0 and 24 to 31 unspecified, 16 to 18, 22 and 23 reserved
      return 0;
  }
}

int h265_header_score(uint8_t first, uint8_t second) {
  if ((first & 0x80) != 0) return 0;  // forbidden_zero_bit
  const int type = first >> 1 & 0x3F;
  const int layer = (first & 1) << 5 | second >> 3;
  const int temporal_id_plus1 = second & 7;
  if (temporal_id_plus1 == 0 || layer == 63) return 0;
  const int temporal_id = temporal_id_plus1 - 1;
  int score = 0;
  // The VCL types in use (not the reserved 10 to 15, 22 and 23) and the
  // non-VCL ones of the first version.
  if (type <= H265_RASL_R || (type >= H265_BLA_W_LP && type <= H265_CRA_NUT) ||
      (type >= H265_VPS && type <= H265_SUFFIX_SEI)) {
    score = 2;
  }
  // IRAP pictures, VPS, SPS and end of bitstream are of sub-layer 0.
  if ((h265_is_irap(type) || type == H265_VPS || type == H265_SPS || type == H265_EOB) && temporal_id != 0) score = 0;
  // Layers above the base one are legal, but rare.
  return layer == 0 ? score : score / 2;
}

namespace {

// A guess over a stream's first bytes, unit by unit.
struct codec_guess {
  int h264;
  int h265;
  int units;
  int settled_by;  // a stream_codec that a parameter set settled, or -1
  bool open;       // more bytes could change it
};

// True for a parameter set of one codec whose header cannot be the other's.
bool settles(int own_score, int other_score) { return own_score == 2 && other_score == 0; }

// The header bytes after a start code: the first, and the second when the
// bytes hold it (whole), else 0.
struct unit_header {
  uint8_t first;
  uint8_t second;
  bool whole;
};

// Finds the next start code at or after *at whose unit's first header byte
// lies within bytes[0, len), and moves *at past that byte. False when none
// is left.
bool next_unit_header(const uint8_t* bytes, size_t len, size_t* at, unit_header* header) {
  for (size_t i = *at; i + 3 < len; i++) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    const bool whole = i + 4 < len;
    *header = {bytes[i + 3], whole ? bytes[i + 4] : uint8_t{0}, whole};
    *at = i + 4;
    return true;
  }
  return false;
}

codec_guess walk_first_units(const uint8_t* bytes, size_t len) {
  codec_guess g{0, 0, 0, -1, true};
  size_t at = 0;
  unit_header header{};
  while (g.units < CODEC_GUESS_UNITS && g.settled_by < 0 && next_unit_header(bytes, len, &at, &header)) {
    const uint8_t first = header.first;
    const uint8_t second = header.second;
    const bool whole_header = header.whole;
    // A switch marker reads as an H.264 SEI and as an H.265 IDR picture of
    // layer 3: it says nothing of the stream around it.
    if (first == MARKER_HEADER_BYTE && (second == 0x1C || second == 0x1D)) continue;
    const int h264 = h264_header_score(first);
    const int h265 = h265_header_score(first, second);
    const int type = first & 0x1F;
    if ((type == H264_SPS || type == H264_PPS) && settles(h264, h265)) g.settled_by = CODEC_H264;
    if ((first >> 1 & 0x3F) == H265_VPS && settles(h265, h264)) g.settled_by = CODEC_H265;
    g.h264 += h264;
    g.h265 += h265;
    g.units++;
    // A header cut off by the end of the bytes so far is read again with more.
    if (!whole_header) return g;
  }
  g.open = g.units < CODEC_GUESS_UNITS && g.settled_by < 0;
  return g;
}

bool guess_settled(void*, const uint8_t* bytes, size_t len) { return !codec_guess_open(bytes, len); }

}  // namespace

stream_codec guess_stream_codec(const uint8_t* bytes, size_t len) {
  const codec_guess g = walk_first_units(bytes, len);
  if (g.settled_by >= 0) return static_cast<stream_codec>(g.settled_by);
  return g.h265 > g.h264 ? CODEC_H265 : CODEC_H264;
}

bool codec_guess_open(const uint8_t* bytes, size_t len) { return walk_first_units(bytes, len).open; }

namespace {

// The parameter sets parameter_sets_tell_codec looks for among the first
// units: a bit for each kind found (1 VPS, 2 SPS, 4 PPS), and whether more
// bytes could add one (fewer than CODEC_GUESS_UNITS unit headers in).
struct parameter_set_evidence {
  stream_codec codec;
  bool complete;
  bool open;
};

parameter_set_evidence find_parameter_sets(const uint8_t* bytes, size_t len) {
  const stream_codec codec = guess_stream_codec(bytes, len);
  int found = 0;
  int units = 0;
  size_t at = 0;
  unit_header header{};
  // Only units whose two header bytes are in count.
  while (units < CODEC_GUESS_UNITS && next_unit_header(bytes, len, &at, &header) && header.whole) {
    const uint8_t first = header.first;
    const uint8_t second = header.second;
    units++;
    if (codec == CODEC_H264) {
      const bool referenced = (first & 0x60) != 0;
      if (referenced && (first & 0x9F) == H264_SPS) found |= 2;
      if (referenced && (first & 0x9F) == H264_PPS) found |= 4;
    } else if (second == 0x01) {  // layer 0, sub-layer 0
      const int type = (first & 0x81) == 0 ? first >> 1 : -1;  // forbidden_zero_bit 0, layer 0
      found |= type == H265_VPS ? 1 : type == H265_SPS ? 2 : type == H265_PPS ? 4 : 0;
    }
  }
  const bool complete = found == (codec == CODEC_H264 ? 6 : 7);
  return {codec, complete, !complete && units < CODEC_GUESS_UNITS};
}

bool parameter_sets_settled(void*, const uint8_t* bytes, size_t len) {
  return !codec_guess_open(bytes, len) && !find_parameter_sets(bytes, len).open;
}

}  // namespace

bool parameter_sets_tell_codec(const uint8_t* bytes, size_t len, stream_codec* codec) {
  const parameter_set_evidence evidence = find_parameter_sets(bytes, len);
  *codec = evidence.codec;
  return evidence.complete;
}

void read_codec_evidence(annexb_scanner* scan) { scanner_read_first_bytes(scan, parameter_sets_settled, nullptr); }

stream_codec guess_scanned_codec(annexb_scanner* scan) {
  scanner_read_first_bytes(scan, guess_settled, nullptr);
  size_t len = 0;
  uint64_t total = 0;
  const uint8_t* first = scanner_first_bytes(scan, &len, &total);
  return guess_stream_codec(first, len);
}

}  // namespace annexb
