#include "codec_guess.h"

#include "switch_marker.h"

namespace annexb {

int h264_header_score(uint8_t first) {
  if ((first & 0x80) != 0) return 0;  // forbidden_zero_bit
  const int ref_idc = first >> 5 & 3;
  const int type = first & 0x1F;
  switch (type) {
    case 1:   // slice
    case 14:  // prefix
    case 15:  // subset SPS
    case 19:  // auxiliary slice
    case 20:  // slice extension
    case 21:  // depth slice extension
      return 2;
    case 2:  // data partitions: legal, but only in the Extended profile
    case 3:
    case 4:
      return 1;
    case 5:   // IDR slice
    case 7:   // SPS
    case 8:   // PPS
    case 13:  // SPS extension
      return ref_idc != 0 ? 2 : 0;
    case 6:   // SEI
    case 9:   // AUD
    case 10:  // end of sequence
    case 11:  // end of stream
    case 12:  // filler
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
  const bool irap = type >= 16 && type <= 23;
  int score = 0;
  if (type <= 9 || (type >= 16 && type <= 21) || (type >= 32 && type <= 40)) score = 2;
  // IRAP pictures, VPS, SPS and end of bitstream are of sub-layer 0.
  if ((irap || type == 32 || type == 33 || type == 37) && temporal_id != 0) score = 0;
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

stream_codec guess_scanned_codec(const annexb_scanner& scan) {
  size_t len = 0;
  uint64_t total = 0;
  const uint8_t* first = scanner_first_bytes(&scan, &len, &total);
  return guess_stream_codec(first, len);
}

}  // namespace annexb
