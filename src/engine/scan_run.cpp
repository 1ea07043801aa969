#include "engine/scan_run.h"

#include <fmt/format.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <exception>
#include <fstream>
#include <map>
#include <semaphore>
#include <vector>

#include "decode/asp_decoder.h"
#include "decode/php_decoder.h"
#include "decode/php_deep_client.h"
#include "engine/cloud_judger.h"
#include "engine/local_judger.h"
#include "engine/scan_options.h"
#include "util/walk.h"
#include "util/ordered_pool.h"

namespace qx::engine {

namespace {

// Directory part of the path the program was invoked by (argv[0]); "." for a
// bare name.
std::string InvokedProgramDir() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string argv0;
  std::getline(in, argv0, '\0');
  auto slash = argv0.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return CleanPath(argv0.substr(0, slash));
}

// Deep decoding: a pool of -stdin children of this program becomes the PHP
// decoder. One child per scan worker unless QX_PHPDEEP_BATCH sets the count,
// so that parallel workers do not queue for a single child.
std::shared_ptr<Decoder> StartPhpdeep(int64_t workers) {
  auto client = std::make_shared<decode::PhpDeepClient>();
  client->Start(decode::PhpDeepBatch(std::getenv("QX_PHPDEEP_BATCH"), workers), {"/proc/self/exe", "-stdin"});
  return client;
}

}  // namespace

int64_t ResolveWorkers(int64_t requested) {
  if (requested > 0) return requested;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max<int64_t>(1, std::thread::hardware_concurrency());
}

Result<std::unique_ptr<NScanner>> NewScanner(std::string_view rules, const std::optional<std::string>& ssdeep_csv) {
  auto set = RuleSet::Load(rules);
  if (!set.ok()) return set.status();
  if (ssdeep_csv) {
    // A damaged list only means no fuzzy-hash matching.
    if (Status st = (*set)->LoadSsdeepRules(*ssdeep_csv); !st.ok())
      spdlog::debug("[yscan] LoadSsdeepRules: {}", st.ToString());
  }
  return std::make_unique<NScanner>(std::shared_ptr<const RuleSet>(std::move(set).value()));
}

NScanner::~NScanner() = default;

Result<std::unique_ptr<Scan>> NScanner::NewScan(const ScanOption& option) {
  auto scan = std::make_unique<NScan>(rules_, option);
  scan->rpt_.RuleVersion = rules_->rule_version();
  // The cloud verdict stage when the service answers; its tasks start now.
  auto cloud =
      NewCloudJudger(NCloudOption{.API = option.ApiDomain, .Cache = option.CacheName, .UploadLimit = 128}, &scan->rpt_);
  ScanPolicy& policy = *scan->policy_;
  bool pass_through = false;  // the verdict stage never looks at a digest
  policy.SetSsdeepThreshold(option.MinSsdeepThresHold);
  // The deep decoder wins over an external PHP program.
  if (option.PHPDeep) {
    policy.php_decoder = StartPhpdeep(ResolveWorkers(option.Workers));
  } else if (!option.PHPBin.empty()) {
    struct stat st;
    if (::stat(option.PHPBin.c_str(), &st) == 0)
      policy.php_decoder = std::make_shared<decode::PHPDecode>(option.PHPBin, "PHP");
  }
  policy.asp_decoder = std::make_shared<decode::ASPDecode>("ASP");
  if (cloud.ok()) {
    scan->rpt_.CloudValid = true;
    scan->cloudapi_ = (*cloud)->api();
    scan->bwJudger_ = std::move(cloud).value();
  } else {
    scan->rpt_.CloudValid = false;
    auto local = NewLocalJudger(scan->opt_, &scan->rpt_);
    if (local.ok()) {
      scan->bwJudger_ = std::move(local).value();
    } else {
      scan->bwJudger_ = NewDummyJudger(&scan->rpt_);
      pass_through = true;
    }
  }
  // Only the cloud and the cache look white files up by MD5.
  policy.digest_white = !pass_through;
  scan->countsOnly_ = pass_through;
  return std::unique_ptr<Scan>(std::move(scan));
}

NScan::NScan(std::shared_ptr<const RuleSet> rules, ScanOption opt)
    : opt_(std::move(opt)),
      rules_(std::move(rules)),
      policy_(std::make_shared<ScanPolicy>(ScanPolicy::FromEnvironment())),
      programDir_(InvokedProgramDir()) {}

NScan::~NScan() {
  if (bwJudger_) bwJudger_->Close();
  // The decoders were made for this scan; their children end with it.
  if (policy_->php_decoder) policy_->php_decoder->Destroy();
  if (policy_->asp_decoder) policy_->asp_decoder->Destroy();
}

Status NScan::PreScan(const std::vector<std::string>& roots) {
  rpt_.Matched.clear();
  rpt_.BWMatched.clear();
  std::string wd;
  if (char* cwd = getcwd(nullptr, 0)) {
    wd = cwd;
    free(cwd);
  } else {
    spdlog::error("GET WORKDIR ERROR {}", std::strerror(errno));
  }
  struct Kept {
    std::string root;  // as given: results name files below it this way
    std::string real;  // resolved, for finding roots inside others
  };
  std::vector<Kept> kept;
  std::vector<std::string> rejected;
  auto reject = [&](const std::string& root, const std::string& why) {
    spdlog::error("cannot scan {}: {}", root, why);
    rejected.push_back(root + ": " + why);
  };
  for (const auto& root : roots) {
    std::string abs = (!root.empty() && root[0] == '/') ? root : JoinPath(wd, root);
    if (SkipDirByName(root)) {
      reject(root, "a system directory");
      continue;
    }
    if (abs.compare(0, programDir_.size(), programDir_) == 0 && programDir_ != ".") {
      reject(root, "inside the program's own directory");
      continue;
    }
    struct stat st;
    if (stat(abs.c_str(), &st) != 0) {
      reject(root, std::strerror(errno));
      continue;
    }
    char* real = ::realpath(abs.c_str(), nullptr);
    std::string resolved = real != nullptr ? real : CleanPath(abs);
    std::free(real);
    kept.push_back({root, std::move(resolved)});
  }
  // Each file once: a root equal to or inside another kept root goes (the
  // first of equal ones stays).
  auto inside = [](const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           (outer == "/" || inner[outer.size()] == '/');
  };
  std::vector<std::string> dirs;
  for (size_t i = 0; i < kept.size(); ++i) {
    bool covered = false;
    for (size_t k = 0; k < kept.size() && !covered; ++k) {
      if (k == i) continue;
      covered = inside(kept[i].real, kept[k].real) || (kept[i].real == kept[k].real && k < i);
      if (covered) spdlog::warn("{} is scanned as part of {}", kept[i].root, kept[k].root);
    }
    if (!covered) dirs.push_back(kept[i].root);
  }
  rpt_.ScanStart = std::chrono::system_clock::now();
  // A changed-only rescan takes the count of the last complete walk (the
  // run sets the true count once its walk is complete) rather than walking
  // the tree twice.
  const int64_t expected = opt_.Gate ? opt_.Gate->ExpectedFiles() : -1;
  estimated_ = expected >= 0;
  if (estimated_) {
    fileCount_ = expected;
  } else {
    for (const auto& root : dirs) {
      DoWalkDir(root, [this](const std::string&) { fileCount_.fetch_add(1); });
    }
  }
  rpt_.FileTotal = fileCount_.load();
  // Scripts run by the deep decoder may read the scanned trees, nothing else.
  if (auto deep = std::dynamic_pointer_cast<decode::PhpDeepClient>(policy_->php_decoder)) deep->SetReadRoots(dirs);
  dirs_ = std::move(dirs);
  if (!roots.empty() && dirs_.empty())
    return Status::InvalidArgument(fmt::format("nothing to scan: {}", fmt::join(rejected, "; ")));
  return Status::OK();
}

NScan::Scanned NScan::scanOne(FileScanner& scanner, const std::string& path, const FileGate::Pass& pass) {
  auto result = std::make_shared<ScanResult>();
  Status st;
  try {
    st = scanner.Scan(path, result.get());
  } catch (const std::exception& e) {
    // One file's failure is that file's: it is counted, the scan goes on.
    spdlog::warn("[yscan] scan {}: {}", path, e.what());
    return Scanned::Of(nullptr, "failed");
  }
  // A file that cannot be opened was not scanned: it is not clean either.
  if (st.IsNotFound() || st.IsIOError() || st.IsInvalidArgument()) {
    spdlog::warn("[yscan] not scanned {}: {}", path, st.ToString());
    const char* why = st.IsNotFound()           ? "vanished"
                      : st.IsIOError()          ? "unreadable"
                      : path.size() >= PATH_MAX ? "path too long"
                                                : "not a regular file";
    return Scanned::Of(nullptr, why);
  }
  // Stopped short (the rules' time ran out): what was found stays, and the
  // file is counted as not fully scanned.
  if (st.IsCancelled()) {
    spdlog::warn("[yscan] not fully scanned {}: {}", path, st.ToString());
    return Scanned::Of(std::move(result), "not fully scanned");
  }
  // Any other error is not passed on: the result, as far as it got, is.
  if (!st.ok()) spdlog::debug("[yscan] scan {}: {}", path, st.ToString());
  // Only files scanned in full are remembered for the next incremental scan.
  if (opt_.Gate) opt_.Gate->After(path, pass, *result);
  return Scanned::Of(std::move(result));
}

void NScan::emit(Scanned scanned) {
  if (scanned.cancelled) return;
  if (!scanned.not_scanned.empty()) ++rpt_.NotScanned[scanned.not_scanned];
  if (scanned.counted) {
    CountPassed(&counted_, "", *scanned.counted);
  } else if (scanned.result) {
    pending_.push_back(std::move(scanned.result));
    if (pending_.size() >= kEmitBatch) flushPending();
  }
  int64_t processed = processCount_.fetch_add(1) + 1;
  int64_t files = fileCount_.load();
  while (files < processed && !fileCount_.compare_exchange_weak(files, processed)) {
  }
  files = std::max(files, processed);
  int64_t percent = processed * 100 / (files + 1);
  if (percent != lastPercent_) {
    percentChan_.Push(percent);
    lastPercent_ = percent;
  }
}

void NScan::flushPending() {
  if (!pending_.empty()) bwJudger_->Input().PushAll(pending_);
}

Status NScan::Run() {
  mustBuild(opt_);
  lastPercent_ = 0;
  const int64_t workers = ResolveWorkers(opt_.Workers);
  struct Finish {
    NScan* self;
    ~Finish() {
      // Always the last progress value: the display waits for it.
      self->percentChan_.Push(100);
      self->flushPending();
      self->percentChan_.Close();
      self->bwJudger_->Close();
      // The stage has ended: nothing else writes the summary now.
      ScanRpt& rpt = self->rpt_;
      const ScanRpt& counted = self->counted_;
      for (const auto& [rule, n] : counted.Matched) rpt.Matched[rule] += n;
      rpt.BlackCount += counted.BlackCount;
      rpt.WhiteCount += counted.WhiteCount;
      rpt.SuspCount += counted.SuspCount;
      self->counted_ = {};
      self->rpt_.FileTotal = self->fileCount_.load();
      self->rpt_.ScanEnd = std::chrono::system_clock::now();
      std::lock_guard lock(self->stop_mu_);
      self->stopped_ = true;
      self->stop_cv_.notify_all();
    }
  };
  Finish finish{this};
  using Pool = OrderedPool<Walked, Done>;
  Pool pool({.workers = static_cast<size_t>(workers), .batch = kBatch, .window_batches = kWindowBatches});
  WalkProblems problems;
  FileGate* const gate = opt_.Gate.get();
  const FileGate::Seen seen_default{.st = nullptr, .counts_only = countsOnly_};
  Status status = pool.Run(
      ctx_,
      [&](const Pool::Emit& emit) {
        // Files that need no worker (left out, carried over) are settled
        // here and ride, in walk order, with the next file that does.
        Walked next;
        bool more = true;
        auto send = [&] {
          more = emit(std::move(next));
          next = Walked{};
          return more;
        };
        auto settle = [&](Scanned scanned) {
          next.settled.push_back(std::move(scanned));
          return next.settled.size() < kSettledPerItem || send();
        };
        auto visit = [&](const std::string& path, const struct stat* st) {
          if (SkipByExit(opt_, PathExtension(path))) return settle(Scanned{});
          FileGate::Pass pass;
          if (gate != nullptr) {
            FileGate::Seen seen = seen_default;
            seen.st = st;
            pass = gate->Before(path, seen);
            if (pass.action == FileGate::Action::kSkip) return settle(Scanned{});
            if (pass.action == FileGate::Action::kCarried) {
              if (pass.carried) return settle(Scanned::Of(std::move(pass.carried)));
              return settle(Scanned::Counted(pass.carried_type));
            }
          }
          next.path = path;
          next.pass = std::move(pass);
          return send();
        };
        const bool want_stat = gate != nullptr && gate->WantsStat();
        for (const auto& root : dirs_) {
          if (want_stat)
            WalkFilesStat(root, visit, &problems);
          else
            WalkFiles(
                root, [&](const std::string& path) { return visit(path, nullptr); }, &problems);
          if (!more) break;
        }
        if (more && !next.settled.empty()) send();
        return Status::OK();
      },
      [&]() -> Result<Pool::Work> {
        auto made = FileScanner::New(rules_, policy_);
        if (!made.ok()) return made.status();
        std::shared_ptr<FileScanner> scanner = std::move(made).value();
        return Pool::Work([this, scanner](Walked& walked) {
          Done done{.settled = std::move(walked.settled), .scanned = std::nullopt};
          // Once stopped, only the files already being scanned are finished.
          if (ctx_.Done()) {
            for (auto& s : done.settled) s.cancelled = true;
            if (!walked.path.empty()) done.scanned = Scanned::Cancelled();
          } else if (!walked.path.empty()) {
            done.scanned = scanOne(*scanner, walked.path, walked.pass);
          }
          return done;
        });
      },
      [&](Done done) {
        for (auto& s : done.settled) emit(std::move(s));
        if (done.scanned) emit(std::move(*done.scanned));
        return Status::OK();
      });
  // A complete walk knows the true count; an estimate is replaced by it.
  if (estimated_ && status.ok()) fileCount_ = processCount_.load();
  if (problems.unreadable_dirs > 0) rpt_.NotScanned["unreadable directory"] += problems.unreadable_dirs;
  if (problems.too_long > 0) rpt_.NotScanned["path too long"] += problems.too_long;
  if (status.IsCancelled()) rpt_.Interrupted = true;
  if (!status.ok() && !status.IsCancelled()) spdlog::error("[yscan] scan stopped: {}", status.ToString());
  return status;
}

void NScan::Close() {
  if (cloudapi_) cloudapi_->Destroy();
  std::unique_lock lock(stop_mu_);
  stop_cv_.wait(lock, [&] { return stopped_.load(); });
}

Status NScan::Report(const std::string& event, const std::string& data, const std::string& version) {
  if (!cloudapi_) return ErrCloudInvalid();
  return cloudapi_->ReportEvent(event, data, version);
}

ScanRpt NScan::Summary() { return rpt_; }

}  // namespace qx::engine
