// Runs PHP files through the deep decoder's pool of sandboxed children and
// reports what the decoded output holds, for measuring the decoder on a
// sample tree (bench/phpdeep.py). Started with -stdin it is one of those
// children, as qx is.
//
//   qx_phpdeep [-j N] [-o DIR] [-t FILE] [-r ROOT]... FILE...
//
// -r gives the trees the children may read, as qx's scan roots do (without,
// each file's own directory, so a child serves one directory).
// With -o the decoded output of each file is written to DIR/<name>.out; with
// -t one line per file goes to FILE: milliseconds, output bytes, path.
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decode/php_deep_client.h"
#include "php/php_deep_server.h"

namespace {

bool Contains(const std::string& text, const char* needle) { return text.find(needle) != std::string::npos; }

// eval/assert/preg_replace lines or a placeholder of request data or of
// content fetched from elsewhere.
bool HasMarker(const std::string& out) {
  for (const char* m : {"eval(", "assert(", "preg_replace(\"pattern,", "$_POST[", "$_GET[", "$_COOKIE[",
                        "$_SERVER[", "$_REQUEST[", "$_FILES[", "$_REMOTE["})
    if (Contains(out, m)) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "-stdin") {
    qx::php::RunPhpDeepServer();
    return 0;
  }
  int jobs = 2;
  std::string out_dir, times_path;
  std::vector<std::string> files, roots;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-j" && i + 1 < argc) jobs = std::stoi(argv[++i]);
    else if (a == "-o" && i + 1 < argc) out_dir = argv[++i];
    else if (a == "-t" && i + 1 < argc)
      times_path = argv[++i];
    else if (a == "-r" && i + 1 < argc)
      roots.push_back(std::filesystem::absolute(argv[++i]).string());
    else files.push_back(std::filesystem::absolute(a).string());
  }
  if (files.empty()) {
    std::cerr << "usage: qx_phpdeep [-j N] [-o DIR] [-t FILE] [-r ROOT]... FILE...\n";
    return 2;
  }
  if (!out_dir.empty()) std::filesystem::create_directories(out_dir);

  qx::decode::PhpDeepClient client;
  if (!roots.empty()) client.SetReadRoots(roots);
  client.Start(jobs, {"/proc/self/exe", "-stdin"});
  std::atomic<size_t> next{0}, markers{0}, fatals{0}, failures{0}, timeouts{0}, empty{0};
  std::mutex print_mu;
  std::ofstream times;
  if (!times_path.empty()) times.open(times_path);
  auto started = std::chrono::steady_clock::now();
  std::vector<std::jthread> callers;
  for (int t = 0; t < jobs; ++t) {
    callers.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < files.size();) {
        qx::Context ctx;
        std::string out;
        const auto file_started = std::chrono::steady_clock::now();
        qx::Status st = client.DecodeFromFile(ctx, files[i], &out);
        if (times.is_open()) {
          const auto ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - file_started);
          std::lock_guard lock(print_mu);
          times << ms.count() << '\t' << out.size() << '\t' << files[i] << '\n';
        }
        std::string name = std::filesystem::path(files[i]).filename().string();
        if (!st.ok()) {
          ++failures;
          if (Contains(st.ToString(), "deadline")) ++timeouts;
          std::lock_guard lock(print_mu);
          std::cout << "ERROR " << name << ": " << st.ToString() << "\n";
        }
        if (HasMarker(out)) ++markers;
        if (Contains(out, "Fatal error: ")) ++fatals;
        if (st.ok() && out.empty()) ++empty;
        if (!out_dir.empty()) std::ofstream(out_dir + "/" + name + ".out", std::ios::binary) << out;
      }
    });
  }
  callers.clear();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  size_t n = files.size();
  auto pct = [n](size_t k) { return 100.0 * static_cast<double>(k) / static_cast<double>(n); };
  std::printf("files %zu  markers %zu (%.1f%%)  fatal %zu (%.1f%%)  failed %zu (timeouts %zu)  empty %zu  %.1fs\n", n,
              markers.load(), pct(markers), fatals.load(), pct(fatals), failures.load(), timeouts.load(), empty.load(),
              secs);
  return 0;
}
