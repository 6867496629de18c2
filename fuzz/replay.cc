// Runs a fuzz target's LLVMFuzzerTestOneInput over every file of the
// folders named, in name order, as the corpus tests do without libFuzzer:
// a broken invariant aborts as it does under the fuzzer, after the line
// that names the file. A folder that cannot be read or holds no file fails.
//   NAME_replay DIR...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR...\n", argv[0]);
    return 2;
  }
  for (int d = 1; d < argc; d++) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(argv[d], error)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    if (error || files.empty()) {
      std::fprintf(stderr, "%s: %s\n", argv[d], error ? error.message().c_str() : "no input in it");
      return 1;
    }
    std::sort(files.begin(), files.end());
    for (const std::filesystem::path& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (!in.eof() && in.fail()) {
        std::fprintf(stderr, "%s: cannot be read\n", file.c_str());
        return 1;
      }
      std::printf("%s, %zu bytes\n", file.c_str(), bytes.size());
      std::fflush(stdout);
      // A copy of the file's own size, so that a read past it is caught
      // under the sanitizers, as libFuzzer's own copy does.
      const std::vector<uint8_t> data(bytes.begin(), bytes.end());
      LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::printf("%zu inputs of %s hold\n", files.size(), argv[d]);
  }
  return 0;
}
