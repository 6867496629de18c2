// What nalmark's core keeps true on any input, checked by running it in
// every mode (keep too, over the case's A-B range) over one case: a header
// that picks the reads, the marker requests and where the output fails,
// then the stream. The fuzz target
// (fuzz/nalmark_fuzz.cc) and the unit tests run the same check.
//
// Case header, MARK_CASE_HEADER bytes:
//   0..2   read sizes in turn: 1 + b0 % 64, 1 + b1 % 7, 1 + b2 % 300
//   3      bits 0-1: the output fails never (0), after N bytes (1 or 3) or
//          after N writes (2); bits 2-4 all set: the stream is put behind
//          delimiters and zeros up to 16 * (b3 >> 5) + 1 bytes short of the
//          end of the first input block, which reads fill before the next
//          one, so that the reads after it cut the stream at block edges (the delimiters
//          settle the codec guess at once, which would otherwise read the
//          whole block in every run)
//   4..5   N / 65536 of the way through the bytes or the writes of the
//          whole run, N little-endian
//   6..7   a cut A-B:off, A = b6 % (access units + 1),
//          B = A + b7 % (access units + 1 - A)
//   8      marker requests used, b8 % 4
//   9..17  three requests of three bytes: kind % 5 (on, off, latch, 0xARG,
//          A-(A + ARG % 4):off), access unit % (access units + 2), ARG
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nalmark {

constexpr size_t MARK_CASE_HEADER = 18;
// The bits of header byte 3 that put the stream at the end of the first
// input block.
constexpr uint8_t MARK_CASE_PADDED = 0x1C;

// Runs the core over the case and returns what the first broken invariant
// says, or "" when all hold (or the case is too short to have a header).
std::string check_mark_invariants(const uint8_t* data, size_t size);

// Small H.264 streams behind headers that reach every check: parameter
// sets, IDR and P pictures, fields, delimiters, SEI, zero padding, 4-byte
// prefixes, marker-shaped units, and inputs nalmark refuses.
std::vector<std::vector<uint8_t>> mark_seed_cases();

}  // namespace nalmark
