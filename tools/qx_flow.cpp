// Runs the data-flow analysis alone over files and trees and prints one line
// per file it flags, then a count: for measuring the analysis on a corpus.
//   qx_flow [-all] [-nogate] PATH...   (-all: also files the gate skips or that are clean;
//   -nogate: also small PHP files the gate skips, to see what the gate costs)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flow/analyzers.h"
#include "flow/flow.h"

namespace {

// The switch has no default, so a compiler with switch warnings on can point out a strength added
// later. kNone leaves the switch and is printed as "white".
const char* StrengthName(qx::flow::Strength s) {
  switch (s) {
    case qx::flow::Strength::kBlack: return "black";
    case qx::flow::Strength::kSuspicious: return "suspicious";
    case qx::flow::Strength::kNone: break;
  }
  return "white";
}

}  // namespace

// Arguments are all read before any file is analysed, so an option also applies to paths named
// ahead of it.
int main(int argc, char** argv) {
  bool all = false, nogate = false;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-all") {
      all = true;
      continue;
    }
    if (arg == "-nogate") {
      nogate = true;
      continue;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      // Advancing with increment(ec) reports a directory error through ec; the ++ of a range-for
      // would throw.
      for (auto it = std::filesystem::recursive_directory_iterator(arg, ec);
           it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec)) files.push_back(it->path());
      }
    } else {
      // Whatever is not a directory lands here, including a path that does not exist, which later
      // reads as empty text.
      files.emplace_back(arg);
    }
  }
  long scripts = 0, parsed = 0, black = 0, suspicious = 0;
  uint64_t parsed_bytes = 0, script_bytes = 0;
  double seconds = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto language = qx::flow::LanguageOf(file.string(), text);
    // Files without a recognised language are left out of the counts and the output, even with
    // -all.
    if (!language) continue;
    ++scripts;
    // The clock starts after reading and language detection but before the gate, so the gate's own
    // cost is part of the measured time.
    const auto start = std::chrono::steady_clock::now();
    qx::flow::Finding finding;
    // -nogate only widens the choice for PHP files of at most kPhpWholeParseBytes; larger ones and
    // other languages still depend on WorthParsing.
    const bool gate = qx::flow::WorthParsing(*language, text) ||
                      (nogate && *language == qx::flow::Language::kPhp && text.size() <= qx::flow::kPhpWholeParseBytes);
    script_bytes += text.size();
    uint64_t file_parsed = 0;
    if (gate) {
      ++parsed;
      // For PHP only the candidate spans count as parsed: spans 100 to 400 and 900 to 1000 give
      // 400 bytes. This call is also inside the timed section.
      if (*language == qx::flow::Language::kPhp)
        for (const auto& span : qx::flow::PhpCandidateSpans(text)) file_parsed += span.end - span.begin;
      else
        file_parsed = text.size();
      parsed_bytes += file_parsed;
      // A file the gate skips keeps the default-constructed finding.
      finding = qx::flow::Analyze(*language, text);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    seconds += took;
    if (finding.strength == qx::flow::Strength::kBlack) ++black;
    if (finding.strength == qx::flow::Strength::kSuspicious) ++suspicious;
    // Tab-separated columns: strength, path, rule, line, source, sink, gate result, time, and
    // bytes parsed over file size. A gated file shows 0 before the slash.
    if (finding.strength != qx::flow::Strength::kNone || all)
      std::printf("%s\t%s\t%s\t%d\t%s\t%s\t%s\t%.1f ms\t%llu/%zu\n", StrengthName(finding.strength),
                  file.c_str(), finding.rule.c_str(), finding.line, finding.source.c_str(), finding.sink.c_str(),
                  gate ? "parsed" : "gated", took * 1000, static_cast<unsigned long long>(file_parsed),
                  text.size());
  }
  std::printf("# scripts %ld, parsed %ld, black %ld, suspicious %ld, %.3f s in the analysis\n", scripts, parsed,
              black, suspicious, seconds);
  // 250 bytes parsed out of 1000 print as 25.0%. The test on script_bytes avoids dividing zero by
  // zero when no script was found.
  std::printf("# script bytes %llu, bytes parsed %llu (%.1f%%)\n", static_cast<unsigned long long>(script_bytes),
              static_cast<unsigned long long>(parsed_bytes),
              script_bytes ? 100.0 * static_cast<double>(parsed_bytes) / static_cast<double>(script_bytes) : 0.0);
  return 0;
}
