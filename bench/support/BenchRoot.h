// A private folder for everything the library and the stand-ins keep during
// a benchmark, with the environment pointing there: configuration, data and
// runtime folders, the machine registry, Common Files and TMPDIR.
#ifndef NIMBREL_BENCH_SUPPORT_BENCHROOT_H_
#define NIMBREL_BENCH_SUPPORT_BENCHROOT_H_

#include <filesystem>
#include <string>

namespace nimbrel::bench {

// /tmp/<prefix>-XXXXXX, made and set up; empty when it cannot be made. The
// caller removes it.
std::filesystem::path MakeBenchRoot(const std::string& prefix);

}  // namespace nimbrel::bench

#endif  // NIMBREL_BENCH_SUPPORT_BENCHROOT_H_
