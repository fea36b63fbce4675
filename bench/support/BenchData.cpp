/*
 * Fills one 1 MiB block from a fixed-seed generator and writes it repeatedly until the size is
 * reached, the last piece cut short; the file form opens the file and delegates to the stream
 * form.
 */
#include "bench/support/BenchData.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace nimbrel::bench {

bool WriteRandomBytes(std::ostream& out, uint64_t size) {
  std::vector<char> block(1 << 20);
  uint32_t seed = 7;
  for (char& c : block) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
  for (uint64_t left = size; left > 0 && out;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return static_cast<bool>(out);
}

bool WriteRandomFile(const std::filesystem::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The flush brings out write errors still hidden by the stream's buffer.
  return WriteRandomBytes(out, size) && static_cast<bool>(out.flush());
}

}  // namespace nimbrel::bench
