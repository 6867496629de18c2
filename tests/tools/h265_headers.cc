// A test tool: reads an H.265 Annex B stream with the header reader of
// h265/h265_syntax.h and prints a line for each picture of layer 0, in
// decoding order, for tests/h265_headers.sh to hold against ffmpeg:
//   nal_unit_type TemporalId PicOrderCntVal StCurrBefore StCurrAfter StFoll
//   long-term pic_struct
// tab-separated, the sets as comma-separated POCs ("-" when empty), a
// long-term entry as its POC or, without its MSB, "lsb" and its lsb, and
// pic_struct as the picture's SEI gives it ("-" without). A picture whose
// POC is not known prints "?" for it and its sets. Exits 1 when a
// parameter set, slice segment header or SEI of layer 0 does not read.
//   h265_headers STREAM
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "h265_syntax.h"

namespace {

using namespace annexb;

std::string pocs(const int32_t* deltas, int count, int32_t poc) {
  if (count == 0) return "-";
  std::string out;
  for (int i = 0; i < count; i++) out += (i == 0 ? "" : ",") + std::to_string(int64_t{poc} + deltas[i]);
  return out;
}

std::string long_term(const h265_picture_rps& rps, int32_t poc, const h265_sps& sps) {
  if (rps.num_long_term == 0) return "-";
  std::string out;
  for (int i = 0; i < rps.num_long_term; i++) {
    int32_t lt_poc = 0;
    out += i == 0 ? "" : ",";
    out += h265_long_term_full_poc(rps.long_term[i], poc, sps, &lt_poc)
               ? std::to_string(lt_poc)
               : "lsb" + std::to_string(rps.long_term[i].poc_lsb);
  }
  return out;
}

bool fail(const char* what, size_t unit) {
  std::fprintf(stderr, "h265_headers: unit %zu: %s does not read\n", unit, what);
  return false;
}

// The units of an Annex B stream: the bytes between start codes, with the
// zeros before the next start code left off.
std::vector<std::vector<uint8_t>> units_of(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> units;
  size_t begin = 0;
  bool open = false;
  for (size_t i = 0; i + 2 < stream.size(); i++) {
    if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) continue;
    if (open) {
      size_t end = i;
      while (end > begin && stream[end - 1] == 0) end--;
      units.emplace_back(stream.begin() + static_cast<long>(begin), stream.begin() + static_cast<long>(end));
    }
    begin = i + 3;
    open = true;
    i += 2;
  }
  if (open) units.emplace_back(stream.begin() + static_cast<long>(begin), stream.end());
  return units;
}

bool list(const std::vector<uint8_t>& stream) {
  auto sets = std::make_unique<h265_parameter_sets>();
  h265_poc_state state = start_h265_poc();
  bool first_picture = true;
  bool after_end_of_sequence = false;
  const h265_sps* active = nullptr;  // the last picture's SPS, or the last SPS read before the first
  std::string pic_struct = "-";
  const std::vector<std::vector<uint8_t>> units = units_of(stream);
  for (size_t n = 0; n < units.size(); n++) {
    const std::vector<uint8_t>& unit = units[n];
    h265_nal_header nal{};
    if (!read_h265_nal_header(unit.data(), unit.size(), &nal)) return fail("the unit header", n);
    if (nal.layer_id != 0) continue;
    std::vector<uint8_t> rbsp(unit.size());
    rbsp.resize(unescape_rbsp(unit.data() + 2, unit.size() - 2, rbsp.data(), rbsp.size()));
    if (nal.type == H265_VPS && read_h265_vps(rbsp.data(), rbsp.size(), sets.get()) < 0) return fail("a VPS", n);
    if (nal.type == H265_SPS) {
      const int id = read_h265_sps(rbsp.data(), rbsp.size(), sets.get());
      if (id < 0) return fail("an SPS", n);
      if (first_picture) active = &sets->sps[id];
    }
    if (nal.type == H265_PPS && read_h265_pps(rbsp.data(), rbsp.size(), sets.get()) < 0) return fail("a PPS", n);
    if (nal.type == H265_EOS) after_end_of_sequence = true;
    if (nal.type == H265_PREFIX_SEI) {
      h265_sei sei;
      if (read_h265_sei(rbsp.data(), rbsp.size(), true, active, &sei) != H265_SEI_READ) return fail("an SEI", n);
      if (sei.has_pic_struct) pic_struct = std::to_string(sei.pic_struct);
    }
    if (!h265_is_vcl(nal.type)) continue;
    h265_slice slice;
    if (read_h265_slice_header(nal, rbsp.data(), rbsp.size(), *sets, &slice) != H265_SLICE_READ) {
      return fail("a slice segment header", n);
    }
    if (!slice.first_slice_segment_in_pic) continue;
    const h265_sps& sps = sets->sps[sets->pps[slice.pps_id].sps_id];
    active = &sps;
    const bool no_rasl_output =
        h265_is_idr(nal.type) || h265_is_bla(nal.type) || first_picture || after_end_of_sequence;
    first_picture = false;
    after_end_of_sequence = false;
    int32_t poc = 0;
    const h265_picture_rps& rps = slice.rps;
    if (decode_h265_poc(&state, slice, sps, no_rasl_output, &poc)) {
      std::printf("%d\t%d\t%d\t%s\t%s\t%s\t%s\t%s\n", nal.type, nal.temporal_id, poc,
                  pocs(rps.st_curr_before, rps.num_st_curr_before, poc).c_str(),
                  pocs(rps.st_curr_after, rps.num_st_curr_after, poc).c_str(),
                  pocs(rps.st_foll, rps.num_st_foll, poc).c_str(), long_term(rps, poc, sps).c_str(),
                  pic_struct.c_str());
    } else {
      std::printf("%d\t%d\t?\t?\t?\t?\t?\t%s\n", nal.type, nal.temporal_id, pic_struct.c_str());
    }
    pic_struct = "-";
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: h265_headers STREAM\n");
    return 2;
  }
  FILE* f = std::fopen(argv[1], "rb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<uint8_t> stream;
  uint8_t buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) stream.insert(stream.end(), buffer, buffer + n);
  const bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  if (read_error) {
    std::perror(argv[1]);
    return 1;
  }
  return list(stream) ? 0 : 1;
}
