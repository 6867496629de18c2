// What the H.264 and H.265 header readers share: the RBSP taken out of a
// unit's payload, a reader of its bits and Exp-Golomb codes, and the walk
// over the messages of an SEI RBSP. The two standards write these alike
// (H.264 7.2 and 7.3.2.3.1, H.265 7.2 and 7.3.5).
#pragma once

#include <cstddef>
#include <cstdint>

namespace annexb {

// Copies the RBSP of a unit's payload (the bytes after its header) to out,
// at most out_cap bytes, dropping each 0x03 that follows two zero bytes.
// Returns the count written.
size_t unescape_rbsp(const uint8_t* payload, size_t len, uint8_t* out, size_t out_cap);

// Reads bits MSB first. Reading past the end gives zeros and sets overrun.
struct bit_reader {
  const uint8_t* data;
  size_t len;
  size_t bit;
  bool overrun;
};

bit_reader make_bit_reader(const uint8_t* data, size_t len);
uint32_t read_bits(bit_reader* r, int count);  // count <= 32
bool read_flag(bit_reader* r);
uint32_t read_ue(bit_reader* r);  // ue(v); codes beyond 32 bits set overrun
int32_t read_se(bit_reader* r);   // se(v)

// The messages of an SEI RBSP, one after another. In a whole unit they go
// on while more_rbsp_data() holds: up to the byte that carries the stop
// bit, the last that is not zero. In the first bytes of a longer unit, up
// to their end, where another message may follow unseen.
struct sei_messages {
  const uint8_t* rbsp;
  size_t limit;  // the end of the messages
  size_t at;     // the next message's first byte
  bool whole;
};

sei_messages start_sei_messages(const uint8_t* rbsp, size_t len, bool whole);

enum sei_next {
  SEI_NEXT_MESSAGE,      // a message lies whole within the bytes
  SEI_NO_MORE_MESSAGES,  // a whole unit's messages are all read
  SEI_MESSAGE_PAST_END,  // the next message's header or payload runs past
                         // the bytes, or, in the first bytes of a unit,
                         // the bytes end where one may follow
};

// Reads the next message's payloadType and payloadSize (255 for each 0xFF
// byte, then the last byte); on SEI_NEXT_MESSAGE *payload points at its
// *size bytes and *m is past them.
sei_next next_sei_message(sei_messages* m, size_t* type, const uint8_t** payload, size_t* size);

}  // namespace annexb
