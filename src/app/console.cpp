/*
 * Draws the terminal output and formats the text for it. Console writes to its stream under one
 * mutex, so output from the spinner thread and from other threads does not mix inside a call.
 * Spinner runs a thread that sends frames through Console until Stop joins it, so the console must
 * outlive the spinner. The progress, duration, table and time functions return text and write
 * nothing themselves.
 */
#include "app/console.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iostream>

namespace qx::app {

namespace {

const char* ColorCode(Color c) {
  switch (c) {
    case Color::kRed: return "\x1b[31m";
    case Color::kGreen: return "\x1b[32m";
    case Color::kYellow: return "\x1b[33m";
    case Color::kWhite: return "\x1b[37m";
    case Color::kNone: break;
  }
  return "";
}

// Columns a UTF-8 text takes on a terminal: East Asian wide characters count 2.
size_t DisplayWidth(const std::string& s) {
  // Each pass decodes one UTF-8 sequence; a stray or cut-off byte counts as one column. The bytes
  // E4 B8 AD give 0x4E2D, which lies in a wide range and adds 2.
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0 && i + 3 < s.size() + 0) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    }
    bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
    width += wide ? 2 : 1;
    i += len;
  }
  return width;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool IsNumber(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

enum class Align { kLeft, kRight, kCenter };

std::string Pad(const std::string& s, size_t width, Align a) {
  size_t w = DisplayWidth(s);
  // Guards the unsigned subtraction: text wider than the column gets no padding instead of a huge
  // count.
  size_t gap = width > w ? width - w : 0;
  switch (a) {
    case Align::kLeft: return std::string(s).append(gap, ' ');
    case Align::kRight: return std::string(gap, ' ').append(s);
    case Align::kCenter: return std::string(gap / 2, ' ').append(s).append(gap - gap / 2, ' ');
  }
  return s;
}

}  // namespace

Console::Console(std::ostream& out, bool colors) : out_(out), colors_(colors) {}

Console& Console::Stdout() {
  // Built on first use, so the terminal check happens once and its answer holds from then on.
  static Console console(std::cout, ::isatty(STDOUT_FILENO) == 1);
  return console;
}

void Console::Write(Color color, const std::string& text) {
  if (muted_) {
    // rfind from position 0 tests just the start of the text. This path bypasses out_ and its lock
    // and adds no colour codes.
    if (color == Color::kRed && text.rfind("[!]", 0) == 0) std::cerr << text << std::flush;
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (colors_ && color != Color::kNone)
    out_ << ColorCode(color) << text << "\x1b[0m";
  else
    out_ << text;
}

void Console::Line(Color color, const std::string& text) {
  std::string t = text;
  if (t.empty() || t.back() != '\n') t += '\n';
  Write(color, t);
  Flush();
}

void Console::Overprint(const std::string& line) {
  if (muted_) return;
  std::lock_guard<std::mutex> lock(mu_);
  out_ << '\r' << line;
  // Spaces cover the tail of a longer earlier line: 60 bytes followed by 55 need 5. Lengths are
  // bytes, which equal columns for the ASCII text of ProgressLine.
  if (last_len_ > line.size()) out_ << std::string(last_len_ - line.size(), ' ');
  last_len_ = line.size();
  // Flushes the stream directly because Flush would lock mu_ again, and std::mutex is not
  // recursive.
  out_.flush();
}

void Console::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  out_.flush();
}

std::string CompactDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  std::string out;
  if (d < nanoseconds::zero()) {
    out = "-";
    d = -d;
  }
  auto h = duration_cast<hours>(d);
  d -= h;
  auto m = duration_cast<minutes>(d);
  d -= m;
  int64_t ns = d.count();
  std::string secs = fmt::format("{}", ns / 1000000000);
  if (int64_t frac = ns % 1000000000; frac != 0) {
    // Nine digits keep the leading zeros: for 2.05 seconds, 50000000 ns becomes 050000000 and is
    // trimmed to 05.
    std::string f = fmt::format("{:09d}", frac);
    f.erase(f.find_last_not_of('0') + 1);
    secs += "." + f;
  }
  if (h.count() > 0) out += fmt::format("{}h{}m", h.count(), m.count());
  else if (m.count() > 0) out += fmt::format("{}m", m.count());
  return out + secs + "s";
}

std::string ProgressLine(int64_t planned, int64_t processed, std::chrono::nanoseconds elapsed) {
  using namespace std::chrono;
  // For 50 of 200 files after 10 s, r is 0.25: two # marks, 25%, a rate of 5.00 and 150 * 0.2 = 30
  // s left. With nothing planned the ratio is 0, which avoids dividing by zero.
  double r = planned > 0 ? static_cast<double>(processed) / static_cast<double>(planned) : 0.0;
  double s = duration<double>(elapsed).count();
  // If more files are processed than planned, the bar stops at 10 marks while the percentage
  // passes 100.
  int filled = std::clamp(static_cast<int>(std::floor(r * 10)), 0, 10);
  std::string bar = "|";
  bar.append(static_cast<size_t>(filled), '#').append(static_cast<size_t>(10 - filled), '-') += '|';
  std::string pct = fmt::format("{:>3}%", static_cast<int64_t>(std::floor(100 * r)));
  double rate = s > 0 ? static_cast<double>(processed) / s : 0.0;
  // Nothing processed yet: no rate to extrapolate from, so no time left either.
  nanoseconds left{0};
  if (processed > 0 && planned > processed) {
    double left_s = static_cast<double>(planned - processed) * (s / static_cast<double>(processed));
    left = duration_cast<nanoseconds>(seconds(static_cast<int64_t>(left_s)));
  }
  // Elapsed to the hundredth of a second keeps the line steady.
  auto shown = duration_cast<milliseconds>(elapsed) / 10 * 10;
  return fmt::format("{} {}/{} {} [elapsed: {} left: {}, {:>5.2f} iters/sec]", bar, processed,
                     planned, pct, CompactDuration(shown), CompactDuration(left), rate);
}

Spinner::Spinner(Console& console) : console_(console) {}

Spinner::~Spinner() { Stop(); }

void Spinner::Start() {
  thread_ = std::jthread([this](std::stop_token stop) {
    static const char kFrames[] = {'|', '/', '-', '\\'};
    for (size_t i = 0; !stop.stop_requested(); ++i) {
      // The backspace returns the cursor onto the frame, so the next one overwrites it.
      const char frame[] = {kFrames[i % 4], '\b', 0};
      console_.Write(Color::kNone, frame);
      console_.Flush();
      std::unique_lock lock(mu_);
      // The predicate is constantly false, so the pause ends by timeout or stop request and not by
      // a stray wake-up. The lock is there because the wait requires one.
      wake_.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
    }
  });
}

void Spinner::Stop() {
  // A joined thread is no longer joinable, so a second Stop, such as the destructor's, prints
  // nothing.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // Joining first ensures that no frame is drawn after the erase below.
  thread_.join();
  console_.Write(Color::kNone, " \b\b\b\n");
  console_.Flush();
}

std::string RenderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows,
                        const std::vector<std::string>& footer) {
  // The header fixes the column count: surplus cells in rows or footer are dropped and missing
  // ones are blank.
  size_t cols = header.size();
  std::vector<std::string> head, foot;
  for (const auto& h : header) head.push_back(Upper(h));
  for (const auto& f : footer) foot.push_back(Upper(f));
  std::vector<size_t> width(cols, 0);
  auto fit = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cols && i < cells.size(); ++i)
      width[i] = std::max(width[i], DisplayWidth(cells[i]));
  };
  fit(head);
  for (const auto& r : rows) fit(r);
  fit(foot);
  std::string rule = "+";
  for (size_t w : width) {
    rule.append(w + 2, '-');
    rule += '+';
  }
  rule += "\n";
  auto line = [&](const std::vector<std::string>& cells, bool centred) {
    std::string s = "|";
    for (size_t i = 0; i < cols; ++i) {
      std::string c = i < cells.size() ? cells[i] : "";
      // Digits alone count as a number, so -5 and 1.5 are aligned left.
      Align a = centred ? Align::kCenter : (IsNumber(c) ? Align::kRight : Align::kLeft);
      s += ' ';
      s += Pad(c, width[i], a);
      s += " |";
    }
    return s + "\n";
  };
  std::string out = rule + line(head, true) + rule;
  for (const auto& r : rows) out += line(r, false);
  out += rule + line(foot, true) + rule;
  return out;
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the local tm instead of the buffer localtime shares between threads.
  localtime_r(&tt, &tm);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", tm);
}

}  // namespace qx::app
