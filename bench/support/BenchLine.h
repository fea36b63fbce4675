// The project's comparison line and the figures behind it:
//   NAME: ours X, anchor Y, ratio R (min A, max B)
// with the medians of the runs of each side and the extremes of the
// run-by-run ratios (runs interleaved, so each pair saw the same machine).
#ifndef NIMBREL_BENCH_SUPPORT_BENCHLINE_H_
#define NIMBREL_BENCH_SUPPORT_BENCHLINE_H_

#include <string>
#include <vector>

namespace nimbrel::bench {

double Median(std::vector<double> values);

// `ours` and `anchor` hold one figure per run, in run order; `unit` follows
// each figure ("s", "ms", "MiB"), printed with `decimals` places.
void PrintComparison(const std::string& name, const std::vector<double>& ours, const std::vector<double>& anchor,
                     const char* unit, int decimals);

// The peak resident size of this process is made its current size, so that
// PeakRssMiB afterwards tells the peak of what ran in between.
void ResetPeakRss();
double PeakRssMiB();

}  // namespace nimbrel::bench

#endif  // NIMBREL_BENCH_SUPPORT_BENCHLINE_H_
