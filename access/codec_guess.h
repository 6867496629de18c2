// Which codec an Annex B byte stream carries, H.264 or H.265, told from the
// header bytes of its first units. Both codecs share the start code rules,
// so the scanner reads either; what differs is the NAL unit header: one
// byte in H.264, two in H.265. Every unit is read both ways and scored by
// how plausible its header is in each codec, which tells the two apart
// also for a stream cut from the middle (an H.265 tail that begins at a
// trailing, IDR, CRA or RASL picture, without its parameter sets) and one
// that begins with switch markers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scanner.h"

namespace annexb {

enum stream_codec { CODEC_H264, CODEC_H265 };

// Units read from the start of the bytes, at most.
constexpr int CODEC_GUESS_UNITS = 16;

// Scores of one unit's header bytes (the byte or two after its start code;
// second is 0 when the unit holds one byte): 2 plausible, 1 possible but
// rare in practice, 0 not allowed by the codec.
int h264_header_score(uint8_t first);
int h265_header_score(uint8_t first, uint8_t second);

// The codec of a stream whose first len bytes are given: that of the first
// parameter set that reads as one codec alone (an H.264 SPS or PPS, an
// H.265 VPS), else H.265 when its first units (switch markers left out)
// score higher as H.265 headers than as H.264 headers, else H.264.
stream_codec guess_stream_codec(const uint8_t* bytes, size_t len);

// Whether more bytes after the first len could change the guess: false
// once such a parameter set or CODEC_GUESS_UNITS units are in, each with
// its two header bytes.
bool codec_guess_open(const uint8_t* bytes, size_t len);

// The same for the input of a scanner that holds its first block. The
// scanner is read on first until the guess is settled, the block full or
// the input at its end, so that the guess is the same however reads split
// the input.
stream_codec guess_scanned_codec(annexb_scanner* scan);

// Whether the first units leave no doubt of the codec: they score as
// *codec (guess_stream_codec) and hold its parameter sets, an SPS and a
// PPS with nal_ref_idc not 0 for H.264, a VPS, an SPS and a PPS of layer 0
// and sub-layer 0 for H.265. A stream cut from the middle, without them,
// does not tell.
bool parameter_sets_tell_codec(const uint8_t* bytes, size_t len, stream_codec* codec);

// Reads a scanner's input on, as guess_scanned_codec does, until
// parameter_sets_tell_codec's answer on its first bytes is settled: for a
// stream read as a codec its caller names, which is checked against them.
void read_codec_evidence(annexb_scanner* scan);

}  // namespace annexb
