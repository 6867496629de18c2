#include "container_video.h"

#include <cstring>

namespace streamio {

namespace {

uint32_t read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Whether the box at `box` (its size, then its type) is of `type`.
bool is_type(const uint8_t* box, const char* type) { return std::memcmp(box + 4, type, 4) == 0; }

// The codecs of the sample entries in an stsd box's content [from, to).
int sample_entries_video(const uint8_t* bytes, size_t from, size_t to) {
  int found = 0;
  // version and flags (4 bytes), entry_count (4 bytes), then the entries,
  // each a box whose type is its codec's.
  for (size_t at = from + 8; at + 8 <= to;) {
    const uint8_t* entry = bytes + at;
    if (is_type(entry, "avc1") || is_type(entry, "avc2") || is_type(entry, "avc3") || is_type(entry, "avc4")) {
      found |= VIDEO_H264;
    }
    if (is_type(entry, "hvc1") || is_type(entry, "hev1")) found |= VIDEO_H265;
    const uint32_t size = read32(entry);
    if (size < 8) break;
    at += size;
  }
  return found;
}

// The codecs in the ISO base media boxes of bytes[from, to), `depth` boxes
// down: moov and the boxes on the way from it to the sample descriptions
// (trak, mdia, minf, stbl, stsd) are opened, as far as the bytes go.
int boxes_video(const uint8_t* bytes, size_t from, size_t to, int depth) {
  static const char* const OPENED[] = {"moov", "trak", "mdia", "minf", "stbl"};
  int found = 0;
  for (size_t at = from; at + 8 <= to;) {
    const uint8_t* box = bytes + at;
    uint64_t size = read32(box);
    size_t header = 8;
    if (size == 1) {  // a 64-bit size follows the type
      if (at + 16 > to) break;
      size = static_cast<uint64_t>(read32(box + 8)) << 32 | read32(box + 12);
      header = 16;
    } else if (size == 0) {  // to the end of the file
      size = to - at;
    }
    if (size < header) break;
    // A box that runs past the bytes at hand is read as far as they go.
    const size_t end = size > to - at ? to : at + static_cast<size_t>(size);
    if (depth < 5 && is_type(box, OPENED[depth])) found |= boxes_video(bytes, at + header, end, depth + 1);
    if (depth == 5 && is_type(box, "stsd")) found |= sample_entries_video(bytes, at + header, end);
    at = end;
  }
  return found;
}

// The codecs named by Matroska CodecID elements (ID 0x86, its size, the
// string) in bytes[0, len).
int matroska_video(const uint8_t* bytes, size_t len) {
  static const struct {
    const char* id;
    int codec;
  } CODEC_IDS[] = {{"V_MPEG4/ISO/AVC", VIDEO_H264}, {"V_MPEGH/ISO/HEVC", VIDEO_H265}};
  int found = 0;
  for (size_t at = 0; at + 2 < len; at++) {
    if (bytes[at] != 0x86) continue;
    // The size: a variable-length integer whose zero bits before the
    // first 1 count its bytes after the first (1 to 8 bytes).
    const uint8_t lead = bytes[at + 1];
    size_t width = 1;
    while (width <= 8 && (lead & (0x100 >> width)) == 0) width++;
    if (width > 8 || at + 1 + width > len) continue;
    uint64_t size = lead & (0xFF >> width);
    for (size_t k = 1; k < width; k++) size = size << 8 | bytes[at + 1 + k];
    const size_t text = at + 1 + width;
    for (const auto& codec : CODEC_IDS) {
      const size_t n = std::strlen(codec.id);
      if (size == n && text + n <= len && std::memcmp(bytes + text, codec.id, n) == 0) found |= codec.codec;
    }
  }
  return found;
}

// The codecs of the PMT sections in the MPEG-TS packets of bytes[0, len)
// whose PIDs a PAT before them names; a section must fit its packet.
int transport_stream_video(const uint8_t* bytes, size_t len) {
  constexpr size_t PACKET = 188;
  constexpr int PMTS_MAX = 16;
  int pmt_pids[PMTS_MAX];
  int pmts = 0;
  int found = 0;
  for (size_t at = 0; at + PACKET <= len && bytes[at] == 0x47; at += PACKET) {
    const uint8_t* packet = bytes + at;
    const int pid = (packet[1] & 0x1F) << 8 | packet[2];
    const bool unit_start = (packet[1] & 0x40) != 0;
    const int adaptation = packet[3] >> 4 & 3;  // 1 payload only, 2 adaptation field only, 3 both
    if (!unit_start || (adaptation & 1) == 0) continue;
    const size_t payload = 4 + (adaptation == 3 ? 1 + static_cast<size_t>(packet[4]) : 0);
    if (payload >= PACKET) continue;
    const size_t section = payload + 1 + packet[payload];  // after the pointer_field
    if (section + 3 > PACKET) continue;
    const uint8_t* s = packet + section;
    const size_t end = section + 3 + static_cast<size_t>((s[1] & 0x0F) << 8 | s[2]);  // section_length
    if (end > PACKET || end < section + 12 + 4) continue;
    const size_t last = end - 4;  // before the CRC
    if (pid == 0 && s[0] == 0x00) {
      // A PAT: program_number and program_map_PID, 4 bytes each, after 8
      // header bytes; program 0 names the network PID.
      for (size_t p = section + 8; p + 4 <= last && pmts < PMTS_MAX; p += 4) {
        const int program = packet[p] << 8 | packet[p + 1];
        if (program != 0) pmt_pids[pmts++] = (packet[p + 2] & 0x1F) << 8 | packet[p + 3];
      }
      continue;
    }
    bool is_pmt = false;
    for (int k = 0; k < pmts; k++) is_pmt = is_pmt || pmt_pids[k] == pid;
    if (!is_pmt || s[0] != 0x02) continue;
    // The elementary streams follow 12 header bytes and the program info:
    // stream_type, PID and ES_info_length in 5 bytes, then the ES info.
    size_t p = section + 12 + static_cast<size_t>((s[10] & 0x0F) << 8 | s[11]);
    while (p + 5 <= last) {
      if (packet[p] == 0x1B) found |= VIDEO_H264;
      if (packet[p] == 0x24) found |= VIDEO_H265;
      p += 5 + static_cast<size_t>((packet[p + 3] & 0x0F) << 8 | packet[p + 4]);
    }
  }
  return found;
}

}  // namespace

int container_video(const uint8_t* first, size_t len) {
  if (len >= 8 && is_type(first, "ftyp")) return boxes_video(first, 0, len, 0);
  if (len >= 4 && first[0] == 0x1A && first[1] == 0x45 && first[2] == 0xDF && first[3] == 0xA3) {
    return matroska_video(first, len);
  }
  if (len > 0 && first[0] == 0x47) return transport_stream_video(first, len);
  return 0;
}

}  // namespace streamio
