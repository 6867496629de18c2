#include "unit_filter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "stream_model.h"
#include "test_bytes.h"

namespace naltoggle {

using namespace annexb;
namespace {

// One row of the table: input and mode go in, and output, listing and failure must come out the
// same for each chunk size, each byte search and the model.
struct stream_case {
  const char* name;
  bytes input;
  long long mode;
  bytes output;
  const char* listing;
  stream_failure failure;
};

// The 4-byte prefix keeps this unit from being taken for a marker, so it shows whether copying is
// on. Its last byte is not zero, so a prefix that follows adds nothing to its 6 bytes.
const bytes U = hex("00 00 00 01 41 9A");

// Listing numbers count dropped units too: in "off then pass marker" units 1 and 2 are dropped, so
// the listing goes from nalu 0 to nalu 3. A marker cut short takes its missing bytes as zeros: 00
// 00 01 26 1C before another prefix is read as 00 00 01 26 1C 00 00, which turns copying off.
std::vector<stream_case> stream_cases() {
  return {
      // Start code rules.
      {"empty input", {}, 0, {}, "", FAIL_CANT_READ_START_CODE},
      {"zeros only", hex("00 00 00"), 0, {}, "", FAIL_CANT_READ_START_CODE},
      {"no zero before data", hex("05 06"), 0, {}, "", FAIL_NO_START_CODE},
      {"one zero before 01", hex("00 01 09"), 0, {}, "", FAIL_NO_START_CODE},
      {"trailing zeros at the end are dropped", hex("00 00 01 09 10 00 00"), 0,
       hex("00 00 01 09 10"), "nalu 0, 5 bytes\n", FAIL_NONE},
      {"4-byte then 3-byte prefix", hex("00 00 00 01 67 42 00 00 01 68 CE"), 0,
       hex("00 00 00 01 67 42 00 00 01 68 CE"), "nalu 0, 6 bytes\nnalu 1, 5 bytes\n", FAIL_NONE},
      {"zero before a 4-byte prefix stays with the unit",
       hex("00 00 00 01 67 42 00 00 00 00 01 68 CE"), 0,
       hex("00 00 00 01 67 42 00 00 00 00 01 68 CE"), "nalu 0, 7 bytes\nnalu 1, 6 bytes\n",
       FAIL_NONE},
      {"leading zeros beyond the zero_byte are dropped", hex("00 00 00 00 00 01 67 42 00 00 01 68"),
       0, hex("00 00 00 01 67 42 00 00 01 68"), "nalu 0, 6 bytes\nnalu 1, 4 bytes\n", FAIL_NONE},
      {"input ends right after a prefix", hex("00 00 01 09 00 00 01"), 0,
       hex("00 00 01 09 00 00 01"), "nalu 0, 4 bytes\nnalu 1, 3 bytes\n", FAIL_NONE},
      {"unit of a prefix alone", hex("00 00 01 00 00 01 09"), 0, hex("00 00 01 00 00 01 09"),
       "nalu 0, 3 bytes\nnalu 1, 4 bytes\n", FAIL_NONE},
      {"many zeros before a later prefix go with the unit", hex("00 00 01 09 00 00 00 00 00 01 0A"),
       0, hex("00 00 01 09 00 00 00 00 00 01 0A"), "nalu 0, 6 bytes\nnalu 1, 5 bytes\n", FAIL_NONE},
      {"00 00 03 is payload", hex("00 00 01 65 00 00 03 01 00 00 01 41"), 0,
       hex("00 00 01 65 00 00 03 01 00 00 01 41"), "nalu 0, 8 bytes\nnalu 1, 4 bytes\n", FAIL_NONE},
      // Switch markers.
      {"no markers: copied whole", concat({U, U, U}), 0, concat({U, U, U}),
       "nalu 0, 6 bytes\nnalu 1, 6 bytes\nnalu 2, 6 bytes\n", FAIL_NONE},
      {"off then pass marker",
       concat({U, hex("00 00 01 26 1C 01 00"), U, hex("00 00 01 26 1C 01 A0"), U, hex("00 00 01 41")}),
       0, concat({U, hex("00 00 01 26 1C 01 A0"), U, hex("00 00 01 41")}),
       "nalu 0, 6 bytes\nnalu 3, 7 bytes\nnalu 4, 6 bytes\nnalu 5, 4 bytes\n", FAIL_NONE},
      {"0x55 turns copying off in mode 0",
       concat({U, hex("00 00 01 26 1D 01 55"), U, hex("00 00 01 26 1C 01 00"), U, hex("00 00 01 41")}),
       0, U, "nalu 0, 6 bytes\n", FAIL_NONE},
      {"0x55 latches copying on in mode 1",
       concat({U, hex("00 00 01 26 1D 01 55"), U, hex("00 00 01 26 1C 01 00"), U, hex("00 00 01 41")}),
       1,
       concat({U, hex("00 00 01 26 1D 01 55"), U, hex("00 00 01 26 1C 01 00"), U, hex("00 00 01 41")}),
       "nalu 0, 6 bytes\nnalu 1, 7 bytes\nnalu 2, 6 bytes\nnalu 3, 7 bytes\nnalu 4, 6 bytes\n"
       "nalu 5, 4 bytes\n",
       FAIL_NONE},
      {"marker behind a 4-byte prefix is a plain unit", concat({U, hex("00 00 00 01 26 1C 01 00"), U}),
       0, concat({U, hex("00 00 00 01 26 1C 01 00"), U}),
       "nalu 0, 6 bytes\nnalu 1, 8 bytes\nnalu 2, 6 bytes\n", FAIL_NONE},
      {"marker as the last unit changes nothing", concat({U, hex("00 00 01 26 1C 01 00")}), 0,
       concat({U, hex("00 00 01 26 1C 01")}), "nalu 0, 6 bytes\nnalu 1, 6 bytes\n", FAIL_NONE},
      {"short marker reads the next prefix's zero",
       concat({U, hex("00 00 01 26 1C"), hex("00 00 01 41 9A"), U}), 0, U, "nalu 0, 6 bytes\n",
       FAIL_NONE},
      {"pass marker as the last unit is not written after an off marker",
       concat({U, hex("00 00 01 26 1C 01 00"), U, hex("00 00 01 26 1C 01 A0 77")}), 0, U,
       "nalu 0, 6 bytes\n", FAIL_NONE},
  };
}

// Every byte search this machine runs, the scalar reference first.
std::vector<const byte_search*> every_search() {
  int count = 0;
  const byte_search* const* variants = runnable_byte_searches(&count);
  // The two pointers are taken as an iterator range, since neither converts to the vector's
  // element type. The vector holds copies of the pointers, not of the searches.
  return {variants, variants + count};
}

// The small chunks cut prefixes and the seven marker bytes at different places. EXPECT rather than
// ASSERT lets the remaining rows run after a mismatch, and each message names the row, chunk and
// search.
TEST(UnitReader, EdgeCasesInEveryChunkSizeWithEverySearch) {
  for (const stream_case& c : stream_cases()) {
    for (const byte_search* search : every_search()) {
      for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, INPUT_BLOCK_SIZE}) {
        const filter_result r = run_streaming(c.input, c.mode, chunk, {}, search);
        EXPECT_EQ(r.output, c.output) << c.name << ", chunk " << chunk << ", " << search->name;
        EXPECT_EQ(r.listing, c.listing) << c.name << ", chunk " << chunk << ", " << search->name;
        EXPECT_EQ(r.failure, c.failure) << c.name << ", chunk " << chunk << ", " << search->name;
      }
    }
    // The oracle must agree with the table too, or it proves nothing.
    const filter_result m = run_model(c.input, c.mode);
    EXPECT_EQ(m.output, c.output) << c.name << " (model)";
    EXPECT_EQ(m.listing, c.listing) << c.name << " (model)";
    EXPECT_EQ(m.failure, c.failure) << c.name << " (model)";
  }
}

// Byte values that matter to the scanner and the gate, drawn often.
uint8_t interesting_byte(std::mt19937& rng) {
  // Zero stands three times among the 11 values, so about one draw in five gives 0x00 and start
  // codes turn up by chance. The elements are single bytes, which is why sizeof serves as their
  // count below.
  static const uint8_t values[] = {0x00, 0x00, 0x00, 0x01, 0x03, 0x26, 0x1C, 0x1D, 0xA0, 0x55, 0x41};
  if (rng() % 4 == 0) return static_cast<uint8_t>(rng());
  return values[rng() % sizeof values];
}

// Streams of units with 3- and 4-byte prefixes, markers with each kind of
// switch code (some cut short), zero runs, leading and trailing zeros, and
// now and then a broken start.
bytes structured_stream(std::mt19937& rng) {
  // The stream is built front to back and nothing records where its units lie. Random payload may
  // contain 00 00 01 and so split into more units than were asked for; the caller gets the
  // expected result from the model.
  bytes s;
  // One stream in 16 gets an extra first byte. If it is not zero, the start code rules are broken
  // at once; if it is zero, it is just one more leading zero.
  if (rng() % 16 == 0) s.push_back(interesting_byte(rng));
  s.insert(s.end(), rng() % 5, 0);
  const int units = static_cast<int>(rng() % 12);
  for (int u = 0; u < units; u++) {
    // Half of the prefixes get a fourth byte. In front of a marker this turns it into a plain
    // unit, because the gate then sees 00 00 00 01 where it looks for 00 00 01 26.
    if (rng() % 2) s.push_back(0);
    s.insert(s.end(), {0, 0, 1});
    if (rng() % 3 == 0) {
      static const uint8_t codes[] = {0xA0, 0x55, 0x00, 0x7F};
      const bytes marker = {0x26, static_cast<uint8_t>(rng() % 2 ? 0x1C : 0x1D), 0x01,
                            codes[rng() % 4], 0x80};
      // Keeps 0 to 5 of the marker's bytes. With 0 the unit is a prefix alone, with 3 or fewer the
      // switch code is missing and reads as zero if a prefix follows, and with 4 or 5 the code is
      // there.
      s.insert(s.end(), marker.begin(), marker.begin() + static_cast<long>(rng() % 6));
    } else {
      const size_t len = rng() % 24;
      for (size_t k = 0; k < len; k++) s.push_back(interesting_byte(rng));
    }
    // Zeros added here belong to the unit when another prefix follows, but are dropped when the
    // stream ends with them.
    if (rng() % 4 == 0) s.insert(s.end(), rng() % 6, 0);
  }
  if (rng() % 3 == 0) s.insert(s.end(), rng() % 4, 0);
  return s;
}

// The expected result is computed once per round, as it must not depend on the search or on how
// the input is cut. ASSERT ends the test at the first mismatch, whose round and chunk are in the
// message.
TEST(UnitReader, MatchesByteAtATimeModelOnRandomStreamsWithEverySearch) {
  const std::vector<const byte_search*> searches = every_search();
  // The fixed seed makes a failing round come back on the next run. The draws are reduced with %
  // instead of a library distribution, so the same streams arise with each standard library.
  std::mt19937 rng(20261220);
  for (int round = 0; round < 1500; round++) {
    bytes input;
    // One round in three starts with a valid prefix followed by loose bytes, so it gets past the
    // start check and reaches shapes that structured_stream does not build on purpose.
    if (round % 3 == 0) {
      input = {0, 0, 1};
      const size_t len = rng() % 64;
      for (size_t k = 0; k < len; k++) input.push_back(interesting_byte(rng));
    } else {
      input = structured_stream(rng);
    }
    const long long mode = static_cast<long long>(rng() % 3);
    const filter_result expected = run_model(input, mode);
    std::vector<size_t> pattern;
    for (int k = 0; k < 5; k++) pattern.push_back(1 + rng() % 9);
    for (const byte_search* search : searches) {
      SCOPED_TRACE(search->name);
      // The last size is one more than the input holds, so the whole input fits in one read. It
      // also gives an empty input one pass, with chunk 1.
      for (size_t chunk = 1; chunk <= input.size() + 1; chunk++) {
        const filter_result got = run_streaming(input, mode, chunk, {}, search);
        ASSERT_EQ(got.output, expected.output) << "round " << round << ", chunk " << chunk;
        ASSERT_EQ(got.listing, expected.listing) << "round " << round << ", chunk " << chunk;
        ASSERT_EQ(got.failure, expected.failure) << "round " << round << ", chunk " << chunk;
        ASSERT_EQ(got.returns, expected.returns) << "round " << round << ", chunk " << chunk;
      }
      // Chunk 0 goes with a list of read lengths, here five of 1 to 9 bytes, so that reads of
      // unequal size follow one another within a run.
      const filter_result mixed = run_streaming(input, mode, 0, pattern, search);
      ASSERT_EQ(mixed.output, expected.output) << "round " << round << ", mixed chunks";
      ASSERT_EQ(mixed.listing, expected.listing) << "round " << round << ", mixed chunks";
    }
  }
}

// A unit far larger than a block, in every shape whose memory use matters.
struct big_unit_case {
  const char* name;
  bytes head;
  long long mode;
  bool held;  // whether the unit must be held whole until it ends
};

// The capacity of the set-aside buffer tells whether a unit was held, since the buffer stays at 0
// until bytes are first copied into it. The first two units are settled within their first seven
// bytes, as they are written whether or not they come last. The off marker is dropped before
// another unit but written at the end of the input, so it has to wait.
TEST(UnitReader, LargeUnitsStreamWithoutBeingHeld) {
  const big_unit_case cases[] = {
      {"ordinary unit", hex("00 00 01 65 88"), 0, false},
      {"marker that keeps copying on", hex("00 00 01 26 1C 01 A0"), 0, false},
      {"off marker, fate open until its end", hex("00 00 01 26 1C 01 00"), 0, true},
  };
  for (const big_unit_case& c : cases) {
    bytes input = c.head;
    // The values run from 2 to 252, never 0 or 1, so no start code can arise inside the payload
    // and the unit stays in one piece.
    for (size_t k = 0; k < 3 * INPUT_BLOCK_SIZE + 17; k++) input.push_back(static_cast<uint8_t>(k % 251 + 2));
    input.insert(input.end(), 9, 0);  // a zero run across a block edge below
    // 0x44 makes the nine zeros part of the payload instead of a prefix; the four bytes after it
    // are the next unit, which ends the big one at a start code.
    input.insert(input.end(), {0x44, 0, 0, 1, 0x41});
    const filter_result expected = run_model(input, c.mode);
    for (size_t chunk : {size_t{4093}, INPUT_BLOCK_SIZE}) {
      const filter_result got = run_streaming(input, c.mode, chunk);
      EXPECT_EQ(got.output, expected.output) << c.name;
      EXPECT_EQ(got.listing, expected.listing) << c.name;
      if (c.held) {
        // The payload alone is three blocks and 17 bytes that are not zero, and those must be
        // copied even if the nine zeros are kept as a count.
        EXPECT_GE(got.set_aside_capacity, 3 * INPUT_BLOCK_SIZE) << c.name;
      } else {
        EXPECT_EQ(got.set_aside_capacity, 0u) << c.name;
      }
    }
    // The same unit as the last one of the input: its fate is read off the
    // selection in force, so an open fate ends the other way.
    bytes last = input;
    // Cuts off 0x44 and the next unit, which leaves the nine zeros at the very end, where they are
    // not written. The off marker is now written, where it was dropped above.
    last.resize(last.size() - 5);
    const filter_result expected_last = run_model(last, c.mode);
    EXPECT_EQ(run_streaming(last, c.mode, INPUT_BLOCK_SIZE).output, expected_last.output) << c.name;
  }
}

// A marker-shaped unit larger than the memory set aside for one, whose fate
// stays open to its end: past SET_ASIDE_IN_MEMORY its bytes move to an
// anonymous file, zero runs across block edges stay counts in their places,
// and what is written is still the model's, whichever fate it gets.
TEST(UnitReader, AnOpenFateUnitPastTheMemoryLimitGoesToAFile) {
  bytes input = hex("00 00 01 26 1C 01 00");
  const size_t payload = 4 * SET_ASIDE_IN_MEMORY + 4093;
  for (size_t k = 0; k < payload; k++) {
    input.push_back(static_cast<uint8_t>(k % 253 + 1));
    // Zero runs of every length up to a prefix's, and one across blocks.
    if (k % 100003 == 5) input.insert(input.end(), k % 3 + 1, 0);
    if (k == 2 * SET_ASIDE_IN_MEMORY) input.insert(input.end(), INPUT_BLOCK_SIZE + 9, 0);
  }
  input.push_back(0x80);
  bytes followed = concat({input, hex("00 00 01 41 9A")});
  for (const bytes* stream : {&input, &followed}) {
    const filter_result expected = run_model(*stream, 0);
    for (size_t chunk : {size_t{65521}, INPUT_BLOCK_SIZE}) {
      const filter_result got = run_streaming(*stream, 0, chunk);
      EXPECT_EQ(got.output, expected.output) << "chunk " << chunk << (stream == &input ? ", last" : ", followed");
      EXPECT_EQ(got.listing, expected.listing);
      EXPECT_LE(got.set_aside_capacity, SET_ASIDE_IN_MEMORY);
    }
  }
}

// Zero padding after a marker whose fate is open (an off marker while
// copying is on): the zeros that cross block edges are set aside as counts,
// so memory stays flat however long the run, and the output is still the
// model's.
TEST(UnitReader, ZeroRunAfterAnOpenFateMarkerIsSetAsideAsACount) {
  // 0x80 is the eighth byte, just past the seven the gate looks at, so the zeros follow payload
  // and cannot be mistaken for the switch code.
  const bytes off_marker = hex("00 00 01 26 1C 01 00 80");
  const bytes zeros(6 * INPUT_BLOCK_SIZE + 5, 0);
  // In the first two cases the marker ends at a start code and turns copying off, so just the
  // first U is written. In the third it is the last unit: its 8 bytes are written and the zeros
  // are not.
  const struct {
    const char* name;
    bytes input;
  } cases[] = {
      {"trailing zeros before the next unit", concat({U, off_marker, zeros, hex("00 00 01 41 9A"), U})},
      {"a zero run inside the marker's payload", concat({U, off_marker, zeros, hex("05 77 00 00 01 41 9A"), U})},
      {"zeros at the very end of the input", concat({U, off_marker, zeros})},
  };
  for (const auto& c : cases) {
    const filter_result expected = run_model(c.input, 0);
    for (size_t chunk : {size_t{4093}, INPUT_BLOCK_SIZE}) {
      const filter_result got = run_streaming(c.input, 0, chunk);
      EXPECT_EQ(got.output, expected.output) << c.name << ", chunk " << chunk;
      EXPECT_EQ(got.listing, expected.listing) << c.name << ", chunk " << chunk;
      // Copying the zeros would take more than six blocks, so a bound of one block shows that they
      // were counted.
      EXPECT_LE(got.set_aside_capacity, INPUT_BLOCK_SIZE) << c.name << ", chunk " << chunk;
    }
  }
}

// Shared by the reading and the writing callback; done counts the bytes handed out or taken so
// far, and a limit of SIZE_MAX in effect means no failure.
struct failing_io {
  size_t bytes_before_failure;
  size_t done;
};

long long read_then_fail(void* ctx, uint8_t* buf, size_t cap) {
  auto* io = static_cast<failing_io*>(ctx);
  if (io->done >= io->bytes_before_failure) return -EIO;
  // Clipping to the limit lets the bytes before it arrive in full; the error comes with the next
  // call.
  const size_t n = std::min(cap, io->bytes_before_failure - io->done);
  // A 3-byte start code every 100 bytes.
  for (size_t k = 0; k < n; k++) {
    // The position counts from the start of the stream, not of the buffer, so the pattern carries
    // on across reads: with 150 bytes done, the next start code begins at buf[50].
    const size_t at = (io->done + k) % 100;
    buf[k] = at < 2 ? 0 : at == 2 ? 1 : 0x20;
  }
  io->done += n;
  return static_cast<long long>(n);
}

// Adds up the whole gathered write before comparing, so a call that crosses the limit fails as
// one. With a limit of 40000 and 39000 done, 2000 more bytes give -ENOSPC, and later calls fail
// too because done stays above the limit.
int write_then_fail(void* ctx, const iovec* iov, int count) {
  auto* io = static_cast<failing_io*>(ctx);
  for (int v = 0; v < count; v++) io->done += iov[v].iov_len;
  return io->done > io->bytes_before_failure ? -ENOSPC : 0;
}

int discard(void*, const iovec*, int) { return 0; }

// Each case lets one side fail and gives the other no limit, so the recorded failure can come from
// one place only.
TEST(UnitReader, ReadAndWriteFailuresStopTheRun) {
  struct {
    const char* name;
    size_t read_limit;
    size_t write_limit;
    stream_failure failure;
    int err;
  } cases[] = {
      {"read error after some blocks", 3 * INPUT_BLOCK_SIZE, SIZE_MAX, FAIL_READ, EIO},
      {"disk full", SIZE_MAX, 2 * INPUT_BLOCK_SIZE, FAIL_WRITE, ENOSPC},
  };
  for (const auto& c : cases) {
    failing_io input{c.read_limit, 0};
    failing_io output{c.write_limit, 0};
    filter_state fs;
    ASSERT_TRUE(filter_init(&fs, byte_source{read_then_fail, &input}, byte_sink{write_then_fail, &output},
                            byte_sink{discard, nullptr}, 0));
    long long r;
    size_t calls = 0;
    // In the disk-full case the input has no practical end, so the cap on calls turns a reader
    // that ignores the failure into a failed check on r instead of an endless loop.
    while ((r = read_unit(&fs)) > 0 && calls++ < 100000000) {
    }
    EXPECT_EQ(r, UNIT_IO_FAILURE) << c.name;
    EXPECT_EQ(fs.failure.kind, c.failure) << c.name;
    // The callbacks return negative error numbers, while the record holds them as positive ones.
    EXPECT_EQ(fs.failure.err, c.err) << c.name;
    // A flush after the failure must report false as well, so that a caller who flushes last
    // cannot take the run for complete.
    EXPECT_FALSE(filter_flush(&fs)) << c.name;
    filter_release(&fs);
  }
}

// Many short units fill the listing buffer again and again; when the output
// then fails, what was printed of the listing must end with a whole line,
// or the failure message would follow half a line, and the point the output
// is cut back to must be where the printed units end.
TEST(UnitReader, ListingNeverEndsInHalfALineWhenTheOutputFails) {
  // The input is 60000 units of 6 bytes, 360000 in all, so each limit is passed before the end.
  for (size_t write_limit : {size_t{40000}, size_t{100000}, size_t{250000}}) {
    bytes input;
    for (int u = 0; u < 60000; u++) input.insert(input.end(), {0, 0, 1, 0x41, 0x9A, 0x9B});
    failing_io output{write_limit, 0};
    std::string listing;
    memory_source in{&input, 0, INPUT_BLOCK_SIZE, {}, 0};
    filter_state fs;
    ASSERT_TRUE(filter_init(&fs, byte_source{read_memory, &in}, byte_sink{write_then_fail, &output},
                            byte_sink{append_memory<std::string>, &listing}, 0));
    while (read_unit(&fs) > 0) {
    }
    // The result is not needed, as the failure is read from the record next.
    filter_flush(&fs);
    EXPECT_EQ(fs.failure.kind, FAIL_WRITE) << write_limit;
    ASSERT_FALSE(listing.empty()) << write_limit;
    EXPECT_EQ(listing.back(), '\n') << write_limit;
    // The output is cut back to where the printed lines end.
    std::istringstream lines(listing);
    uint64_t listed = 0;
    // Takes the number after the comma: "nalu 7, 6 bytes" gives "6 bytes", and stoull stops at the
    // space with 6. With no unit dropped, the sum is the output offset where the last listed unit
    // ends.
    for (std::string line; std::getline(lines, line);) listed += std::stoull(line.substr(line.find(", ") + 2));
    EXPECT_EQ(fs.out.reported_end, listed) << write_limit;
    // The end is a multiple of 6 and none of the limits is, so the two cannot be equal: below
    // 40000 the last whole unit ends at 39996 at most.
    EXPECT_LT(fs.out.reported_end, write_limit) << write_limit;
    filter_release(&fs);
  }
}

}  // namespace
}  // namespace naltoggle
