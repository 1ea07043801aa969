// Console drawing: coloured message lines, the progress line, the activity
// indicator and the bordered summary table. Colour codes are written only
// when standard output is a terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qx::app {

enum class Color { kNone, kRed, kGreen, kYellow, kWhite };

class Console {
 public:
  // `colors` false writes plain text (standard output is not a terminal).
  Console(std::ostream& out, bool colors);
  // The console of standard output, colours decided by isatty.
  static Console& Stdout();

  // Writes `text` in `color`, adding a line feed when it has none.
  void Line(Color color, const std::string& text);
  // Writes `text` as it is (no line feed added).
  void Write(Color color, const std::string& text);
  // Overprints the current line with `line` (carriage return, padding over
  // the remains of a longer previous line) and flushes.
  void Overprint(const std::string& line);
  void Flush();
  std::ostream& stream() { return out_; }
  // While muted (-quiet) nothing is written, except red lines beginning
  // with "[!]" (failures), which go to standard error.
  void SetMuted(bool muted) { muted_ = muted; }
  bool muted() const { return muted_; }

 private:
  std::ostream& out_;
  bool colors_;
  std::mutex mu_;
  size_t last_len_ = 0;
  std::atomic<bool> muted_{false};
};

// "1m30.5s", "2.25s", "10s", "1h0m0s": hours, minutes, seconds with fraction,
// leading zero units left out.
std::string CompactDuration(std::chrono::nanoseconds d);

// The progress line for `planned` files, `processed` so far, `elapsed` time.
std::string ProgressLine(int64_t planned, int64_t processed, std::chrono::nanoseconds elapsed);

// A one-character animation (| / - \) redrawn every 100 ms until Stop.
class Spinner {
 public:
  explicit Spinner(Console& console);
  ~Spinner();
  void Start();
  // Erases the animation and writes two backspaces and a line feed.
  void Stop();

 private:
  Console& console_;
  std::mutex mu_;
  std::condition_variable_any wake_;  // Stop ends a frame's pause at once
  std::jthread thread_;
};

// A bordered table: header, rows and footer; header and footer centred and
// upper-cased, numeric cells right-aligned, text cells left-aligned.
std::string RenderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows,
                        const std::vector<std::string>& footer);

// Local time as "2006-01-02 15:04:05".
std::string FormatLocalTime(std::chrono::system_clock::time_point t);

}  // namespace qx::app
