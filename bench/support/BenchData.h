// The bytes an upload benchmark sends: the same pseudo-random block, written
// in pieces, so that every run and both sides of a comparison send the same
// file and making a large one costs no memory.
#ifndef NIMBREL_BENCH_SUPPORT_BENCHDATA_H_
#define NIMBREL_BENCH_SUPPORT_BENCHDATA_H_

#include <cstdint>
#include <filesystem>
#include <ostream>

namespace nimbrel::bench {

// Appends `size` bytes to `out`; false when a write failed.
bool WriteRandomBytes(std::ostream& out, uint64_t size);

// A file of `size` such bytes at `path`, replacing what was there.
bool WriteRandomFile(const std::filesystem::path& path, uint64_t size);

}  // namespace nimbrel::bench

#endif  // NIMBREL_BENCH_SUPPORT_BENCHDATA_H_
