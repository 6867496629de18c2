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
    case NAL_SLICE:
    case NAL_PREFIX:
    case NAL_SUBSET_SPS:
    case NAL_AUXILIARY_SLICE:
    case NAL_SLICE_EXTENSION:
    case NAL_SLICE_DEPTH_EXTENSION:
      return 2;
    case NAL_PARTITION_A:  // legal, but only in the Extended profile
    case NAL_PARTITION_B:
    case NAL_PARTITION_C:
      return 1;
    case NAL_IDR_SLICE:
    case NAL_SPS:
    case NAL_PPS:
    case NAL_SPS_EXTENSION:
      return ref_idc != 0 ? 2 : 0;
    case NAL_SEI:
    case NAL_AUD:
    case NAL_END_OF_SEQUENCE:
    case NAL_END_OF_STREAM:
    case NAL_FILLER:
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

stream_codec guess_stream_codec(const uint8_t* bytes, size_t len) {
  int h264 = 0;
  int h265 = 0;
  int units = 0;
  for (size_t i = 0; i + 3 < len && units < CODEC_GUESS_UNITS; i++) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    const uint8_t first = bytes[i + 3];
    const uint8_t second = i + 4 < len ? bytes[i + 4] : 0;
    i += 3;
    // A switch marker reads as an H.264 SEI and as an H.265 IDR picture of
    // layer 3: it says nothing of the stream around it.
    if (first == MARKER_HEADER_BYTE && (second == 0x1C || second == 0x1D)) continue;
    h264 += h264_header_score(first);
    h265 += h265_header_score(first, second);
    units++;
  }
  return h265 > h264 ? CODEC_H265 : CODEC_H264;
}

bool parameter_sets_tell_codec(const uint8_t* bytes, size_t len, stream_codec* codec) {
  *codec = guess_stream_codec(bytes, len);
  // Bits of the kinds found: 1 VPS, 2 SPS, 4 PPS.
  int found = 0;
  int units = 0;
  for (size_t i = 0; i + 4 < len && units < CODEC_GUESS_UNITS; i++) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    const uint8_t first = bytes[i + 3];
    const uint8_t second = bytes[i + 4];
    i += 3;
    units++;
    if (*codec == CODEC_H264) {
      const bool referenced = (first & 0x60) != 0;
      if (referenced && (first & 0x9F) == NAL_SPS) found |= 2;
      if (referenced && (first & 0x9F) == NAL_PPS) found |= 4;
    } else if (second == 0x01) {  // layer 0, sub-layer 0
      const int type = (first & 0x81) == 0 ? first >> 1 : -1;  // forbidden_zero_bit 0, layer 0
      found |= type == H265_VPS ? 1 : type == H265_SPS ? 2 : type == H265_PPS ? 4 : 0;
    }
  }
  return found == (*codec == CODEC_H264 ? 6 : 7);
}

stream_codec guess_scanned_codec(const annexb_scanner& scan) {
  size_t len = 0;
  uint64_t total = 0;
  const uint8_t* first = scanner_first_bytes(&scan, &len, &total);
  return guess_stream_codec(first, len);
}

}  // namespace annexb
