/*
 * Turns per-run figures into one comparison line, and resets and reads this process's peak memory
 * through /proc. The printed ratio divides the two medians, while its minimum and maximum come
 * from runs paired by index.
 */
#include "bench/support/BenchLine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace nimbrel::bench {

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // An even count averages the middle two: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 =
  // 2.5.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void PrintComparison(const std::string& name, const std::vector<double>& ours, const std::vector<double>& anchor,
                     const char* unit, int decimals) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size() && i < anchor.size(); ++i) {
    // A zero anchor figure has no ratio, so its pair is left out of the extremes.
    if (anchor[i] > 0) ratios.push_back(ours[i] / anchor[i]);
  }
  const double o = Median(ours), a = Median(anchor);
  const double low = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  const double high = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
  std::printf("%s: ours %.*f %s, anchor %.*f %s, ratio %.2f (min %.2f, max %.2f)\n", name.c_str(), decimals, o, unit,
              decimals, a, unit, a > 0 ? o / a : 0.0, low, high);
  std::fflush(stdout);
}

void ResetPeakRss() {
  // "5" to clear_refs sets VmHWM to the current resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
}

double PeakRssMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The figure is in kB and strtod stops at the unit, so 20480 gives 20 MiB.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

}  // namespace nimbrel::bench
