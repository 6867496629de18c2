// Which video codecs a container file holds, told from its first bytes
// where they hold the track descriptions: an MP4 or MOV whose moov box
// comes before the media (ffmpeg's -movflags +faststart), the Tracks of a
// Matroska or WebM file, the PAT and PMT of an MPEG-TS stream. It serves
// the hint that names the bitstream filter for a container given where an
// Annex B stream was wanted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace streamio {

// Bits of container_video's result.
constexpr int VIDEO_H264 = 1;
constexpr int VIDEO_H265 = 2;

// The codecs of the video tracks that first[0, len) describes, as
// VIDEO_H264 and VIDEO_H265 bits: an MP4 sample entry avc1, avc2, avc3 or
// avc4 and hvc1 or hev1; a Matroska CodecID V_MPEG4/ISO/AVC and
// V_MPEGH/ISO/HEVC; an MPEG-TS stream_type 0x1B and 0x24 in a PMT that
// fits one packet, of a program the PAT before it names. 0 when the bytes
// do not tell (a moov at the end of the file, or none of these).
int container_video(const uint8_t* first, size_t len);

}  // namespace streamio
