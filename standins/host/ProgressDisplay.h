// One progress bar per file on the terminal: percent, bytes and rate. On a
// terminal the bars are redrawn in place; otherwise a line is written as a
// file passes each quarter and at its end, so a log stays short.
// Update may be called from any thread; Render only from the one that owns
// the display.
#ifndef NIMBREL_STANDINS_HOST_PROGRESSDISPLAY_H_
#define NIMBREL_STANDINS_HOST_PROGRESSDISPLAY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class ProgressDisplay {
 public:
  ProgressDisplay(std::FILE* out, bool terminal);

  // A bar for a file of `bytes`; returns its index.
  size_t Add(const std::string& label, uint64_t bytes);
  void Start();  // the clock of the rates starts now
  // Percent of the file's transfer; never moves a bar back.
  void Update(size_t index, uint32_t percent);
  // The file's end: "done", "failed (7)", "cancelled" and the like.
  void Finish(size_t index, const std::string& outcome);
  // Draws what changed since the last call.
  void Render();

 private:
  struct Bar {
    std::string label;
    uint64_t bytes = 0;
    std::atomic<uint32_t> percent{0};
    std::string outcome;
    uint32_t reported_quarter = 0;  // lines mode
    bool reported_end = false;
    std::chrono::steady_clock::time_point end;
  };
  std::string Line(const Bar& bar) const;

  std::FILE* out_;
  bool terminal_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::vector<std::unique_ptr<Bar>> bars_;
};

// "1.5 MiB", "312 B".
std::string FormatBytes(double bytes);

#endif  // NIMBREL_STANDINS_HOST_PROGRESSDISPLAY_H_
