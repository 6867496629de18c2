// Writes the seed corpus of container_video_fuzz to DIR/seed-N: the heads
// of an MP4 whose moov comes first (avc1, hvc1, a 64-bit box size), of
// Matroska files with each CodecID, and of MPEG-TS streams whose PAT names
// a PMT of each stream type.
//   container_video_fuzz_seeds DIR
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "test_bytes.h"

namespace {

using annexb::bytes;
using annexb::concat;

bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// An ISO base media box of type around content.
bytes box(const std::string& type, const bytes& content) {
  return concat({be32(static_cast<uint32_t>(content.size() + 8)), text(type), content});
}

// The ftyp box of an MP4 file: major brand isom, minor version 0.
bytes ftyp() { return concat({be32(16), text("ftyp"), text("isom"), be32(0)}); }

// moov down to an stsd with one sample entry of type entry.
bytes track(const std::string& entry) {
  const bytes stsd = box("stsd", concat({be32(0), be32(1), box(entry, bytes(78, 0))}));
  return box("trak", box("mdia", box("minf", box("stbl", stsd))));
}

// ftyp, then moov and one track with a sample entry of type entry.
bytes mp4(const std::string& entry) { return concat({ftyp(), box("moov", track(entry))}); }

// The same with the moov box's size in 64 bits: 1, the type, the size.
bytes mp4_wide_box(const std::string& entry) {
  const bytes content = track(entry);
  return concat({ftyp(), be32(1), text("moov"), be32(0), be32(static_cast<uint32_t>(content.size() + 16)), content});
}

// A Matroska head with a CodecID element.
bytes matroska(const std::string& codec_id) {
  return concat({annexb::hex("1A 45 DF A3 84 42 86 81 01"),
                 bytes{0x86, static_cast<uint8_t>(0x80 | codec_id.size())}, text(codec_id)});
}

// A 188-byte packet of pid, starting a section: pointer_field, then section.
bytes ts_packet(int pid, const bytes& section) {
  bytes p = {0x47, static_cast<uint8_t>(0x40 | pid >> 8), static_cast<uint8_t>(pid), 0x10, 0x00};
  p = concat({p, section});
  p.resize(188, 0xFF);
  return p;
}

// A PAT naming program 1 at PMT PID 0x100, then that PMT with one stream.
bytes transport_stream(uint8_t stream_type) {
  const bytes pat = annexb::hex("00 B0 0D 00 01 C1 00 00 00 01 E1 00 00 00 00 00");
  const bytes pmt = concat({annexb::hex("02 B0 12 00 01 C1 00 00 E1 01 F0 00"), bytes{stream_type},
                            annexb::hex("E1 01 F0 00 00 00 00 00")});
  return concat({ts_packet(0, pat), ts_packet(0x100, pmt)});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::vector<bytes> seeds = {mp4("avc1"),
                                    mp4("hvc1"),
                                    mp4_wide_box("hev1"),
                                    matroska("V_MPEG4/ISO/AVC"),
                                    matroska("V_MPEGH/ISO/HEVC"),
                                    transport_stream(0x1B),
                                    transport_stream(0x24)};
  return annexb::write_seed_files(argv[1], seeds) ? 0 : 1;
}
