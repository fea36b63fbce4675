/*
 * Keeps the state of several transfers and prints it as text bars. Bars are added first, Start
 * sets the time rates count from, and Update and Finish then change what Render reads. Only the
 * percentage is atomic, so Add and Finish must not overlap with calls from other threads that use
 * the same data.
 */
#include "standins/host/ProgressDisplay.h"

#include <algorithm>

namespace {

constexpr int kBarWidth = 28;

}  // namespace

std::string FormatBytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // 1536 becomes 1.5 KiB after one division; the bound on unit keeps larger values in TiB.
  while (bytes >= 1024.0 && unit < 4) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

ProgressDisplay::ProgressDisplay(std::FILE* out, bool terminal)
    : out_(out), terminal_(terminal), start_(std::chrono::steady_clock::now()) {}

size_t ProgressDisplay::Add(const std::string& label, uint64_t bytes) {
  auto bar = std::make_unique<Bar>();
  bar->label = label;
  bar->bytes = bytes;
  bars_.push_back(std::move(bar));
  return bars_.size() - 1;
}

void ProgressDisplay::Start() { start_ = std::chrono::steady_clock::now(); }

void ProgressDisplay::Update(size_t index, uint32_t percent) {
  if (index >= bars_.size()) return;
  std::atomic<uint32_t>& p = bars_[index]->percent;
  percent = std::min<uint32_t>(percent, 100);
  uint32_t seen = p.load();
  // A failed exchange reloads seen, so the loop ends once another thread has stored an equal or
  // higher value.
  while (percent > seen && !p.compare_exchange_weak(seen, percent)) {
  }
}

void ProgressDisplay::Finish(size_t index, const std::string& outcome) {
  if (index >= bars_.size()) return;
  Bar& bar = *bars_[index];
  bar.outcome = outcome;
  bar.end = std::chrono::steady_clock::now();
  // Only the exact text "done" fills the bar; other outcomes leave it where it stopped.
  if (outcome == "done") Update(index, 100);
}

std::string ProgressDisplay::Line(const Bar& bar) const {
  const uint32_t percent = bar.percent.load();
  // 50 percent fills 14 of 28 cells. Update's cap at 100 keeps the count of dots below from going
  // negative.
  const int filled = static_cast<int>(percent) * kBarWidth / 100;
  const auto now = bar.outcome.empty() ? std::chrono::steady_clock::now() : bar.end;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double sent = static_cast<double>(bar.bytes) * percent / 100.0;
  const double rate = seconds > 0 ? sent / seconds : 0;
  std::string label = bar.label;
  if (label.size() > 24) label = label.substr(0, 21) + "...";
  char text[256];
  std::snprintf(text, sizeof text, "  %-24s [%s%s] %3u%%  %10s / %-10s %10s/s  %s", label.c_str(),
                std::string(filled, '#').c_str(), std::string(kBarWidth - filled, '.').c_str(), percent,
                FormatBytes(sent).c_str(), FormatBytes(static_cast<double>(bar.bytes)).c_str(),
                FormatBytes(rate).c_str(), bar.outcome.c_str());
  return text;
}

void ProgressDisplay::Render() {
  if (terminal_) {
    // Moves up one line per bar, so other output or an Add between two draws would misplace them.
    if (drawn_) std::fprintf(out_, "\033[%zuA", bars_.size());
    for (const auto& bar : bars_) std::fprintf(out_, "\r\033[2K%s\n", Line(*bar).c_str());
    drawn_ = true;
  } else {
    for (const auto& bar : bars_) {
      const uint32_t quarter = bar->percent.load() / 25;
      const bool ended = !bar->outcome.empty();
      // A jump from 20 to 80 percent prints one line, for quarter 3; an ended bar prints once
      // more.
      if ((quarter > bar->reported_quarter && !ended) || (ended && !bar->reported_end)) {
        std::fprintf(out_, "%s\n", Line(*bar).c_str());
        bar->reported_quarter = quarter;
        bar->reported_end = ended;
      }
    }
  }
  std::fflush(out_);
}
