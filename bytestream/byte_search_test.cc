#include "byte_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace annexb {
namespace {

using bytes = std::vector<uint8_t>;

// Checks both searches of one variant against the scalar reference at every
// start position of b, with the range ending at every length from
// min_len on: vector variants must treat the head, the body and the ragged
// tail of a range alike, and a pair or its third byte across two vector
// steps too.
void expect_as_scalar(const byte_search* variant, const bytes& b, size_t min_len, const char* what) {
  for (size_t len = min_len; len <= b.size(); len++) {
    for (size_t from = 0; from <= len; from++) {
      ASSERT_EQ(variant->find_boundary_pair(b.data(), from, len), SCALAR_SEARCH.find_boundary_pair(b.data(), from, len))
          << variant->name << ", " << what << ", find_boundary_pair from " << from << " len " << len;
      ASSERT_EQ(variant->skip_zeros(b.data(), from, len), SCALAR_SEARCH.skip_zeros(b.data(), from, len))
          << variant->name << ", " << what << ", skip_zeros from " << from << " len " << len;
    }
  }
}

TEST(ByteSearch, ScalarReferenceFindsPairsBeforeZeroOrOne) {
  // 00 00 then 00 or 01 is a candidate; 00 00 then 02, 03 or 04 is payload.
  EXPECT_EQ(SCALAR_SEARCH.find_boundary_pair(bytes{5, 0, 0, 1}.data(), 0, 4), 1u);
  EXPECT_EQ(SCALAR_SEARCH.find_boundary_pair(bytes{5, 0, 0, 0}.data(), 0, 4), 1u);
  EXPECT_EQ(SCALAR_SEARCH.find_boundary_pair(bytes{5, 0, 0, 3, 9}.data(), 0, 5), 5u);
  EXPECT_EQ(SCALAR_SEARCH.find_boundary_pair(bytes{5, 0, 0, 4, 0, 0, 2}.data(), 0, 7), 7u);
  // A pair whose third byte lies past the range is reported.
  EXPECT_EQ(SCALAR_SEARCH.find_boundary_pair(bytes{5, 0, 0, 7}.data(), 0, 3), 1u);
  // A lone zero at the end is not a pair.
  EXPECT_EQ(SCALAR_SEARCH.find_boundary_pair(bytes{5, 0}.data(), 0, 2), 2u);
}

// The variants this build should offer on this processor, by name, slowest
// first: the scalar reference and the portable search everywhere, then the
// vector searches of the platform file the build picked, each where the
// processor has its instructions.
std::vector<std::string> expected_variant_names() {
  std::vector<std::string> names{"scalar", "portable"};
#if defined(BYTE_SEARCH_FAMILY_x86)
  __builtin_cpu_init();
  names.emplace_back("sse2");
  if (__builtin_cpu_supports("avx2")) names.emplace_back("avx2");
#if defined(HAVE_AVX512BW_SEARCH)
  if (__builtin_cpu_supports("avx512bw")) names.emplace_back("avx512bw");
#endif
#elif defined(BYTE_SEARCH_FAMILY_neon)
  names.emplace_back("neon");
#endif
  return names;
}

// A variant the processor runs but the list leaves out is never checked
// nor used; one it cannot run kills the program; the best must be the
// fastest of them.
TEST(ByteSearch, OffersWhatTheProcessorRunsAndPicksTheFastest) {
  int count = 0;
  const byte_search* const* variants = runnable_byte_searches(&count);
  std::vector<std::string> names;
  for (int v = 0; v < count; v++) names.emplace_back(variants[v]->name);
  const std::vector<std::string> expected = expected_variant_names();
  EXPECT_EQ(names, expected);
  EXPECT_EQ(best_byte_search()->name, expected.back());
}

// Running each listed variant also shows that the processor runs it.
TEST(ByteSearch, EveryVariantAgreesWithTheScalarOne) {
  int count = 0;
  const byte_search* const* variants = runnable_byte_searches(&count);
  for (int v = 0; v < count; v++) {
    const byte_search* variant = variants[v];
    if (variant == &SCALAR_SEARCH) continue;
    SCOPED_TRACE(variant->name);
    // A zero pair followed by 00 to 04, and a lone zero, each at every
    // alignment within two vector steps (64 bytes each) of the range's edges.
    for (size_t at = 0; at < 140; at++) {
      for (uint8_t third = 0; third <= 4; third++) {
        bytes pair(150, 0x5A);
        pair[at] = 0;
        pair[at + 1] = 0;
        pair[at + 2] = third;
        expect_as_scalar(variant, pair, 138, "pair");
      }
      bytes lone(150, 0x5A);
      lone[at] = 0;
      expect_as_scalar(variant, lone, 140, "lone zero");
    }
    for (size_t zeros : {size_t{1}, size_t{2}, size_t{3}, size_t{31}, size_t{32}, size_t{33}, size_t{64}, size_t{65}, size_t{100}}) {
      for (size_t at = 0; at < 70; at += 3) {
        bytes run(at + zeros + 40, 0x11);
        std::fill_n(run.begin() + static_cast<long>(at), zeros, 0);
        expect_as_scalar(variant, run, 0, "zero run");
        bytes to_end(at + zeros, 0x11);  // a run through the end of the range
        std::fill_n(to_end.begin() + static_cast<long>(at), zeros, 0);
        expect_as_scalar(variant, to_end, 0, "zero run to the end");
      }
    }
    // Random bytes with zeros, ones and small values often, pairs at times.
    std::mt19937 rng(8);
    for (int round = 0; round < 80; round++) {
      bytes b(rng() % 300);
      for (uint8_t& x : b) x = rng() % 4 == 0 ? static_cast<uint8_t>(rng() % 5) : static_cast<uint8_t>(rng() | 1);
      expect_as_scalar(variant, b, b.size() > 40 ? b.size() - 40 : 0, "random");
    }
  }
}

}  // namespace
}  // namespace annexb
