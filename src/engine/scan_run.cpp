#include "engine/scan_run.h"

#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "engine/walk.h"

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

// Lower-cased suffix of the last path element from its last dot on.
std::string Extension(const std::string& path) {
  auto slash = path.rfind('/');
  std::string_view base = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return ToLowerText(base.substr(dot));
}

// Deep decoding: a pool of -stdin children of this program becomes the PHP
// decoder. One child per scan worker unless QX_PHPDEEP_BATCH sets the count,
// so that parallel workers do not queue for a single child.
void loadPhpdeep(YaraScanner& yars, int64_t workers) {
  auto client = std::make_shared<decode::PhpDeepClient>();
  client->Start(decode::PhpDeepBatch(std::getenv("QX_PHPDEEP_BATCH"), workers), {"/proc/self/exe", "-stdin"});
  yars.SetPhpDecoder(std::move(client));
}

}  // namespace

int64_t ResolveWorkers(int64_t requested) {
  if (requested > 0) return requested;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max<int64_t>(1, std::thread::hardware_concurrency());
}

Result<std::unique_ptr<NScanner>> NewScanner(std::string_view rules,
                                             const std::optional<std::string>& ssdeep_csv) {
  auto yars = NewYaraScanner(rules);
  if (!yars.ok()) return yars.status();
  if (ssdeep_csv) {
    // A damaged list only means no fuzzy-hash matching.
    if (Status st = (*yars)->LoadSsdeepRules(*ssdeep_csv); !st.ok())
      spdlog::debug("[yscan] LoadSsdeepRules: {}", st.ToString());
  }
  return std::make_unique<NScanner>(std::move(yars).value());
}

NScanner::~NScanner() = default;

Result<std::unique_ptr<Scan>> NScanner::NewScan(const ScanOption& option) {
  auto scan = std::make_unique<NScan>(*yars_, option);
  if (auto v = yars_->RuleVersion(); v.ok()) scan->rpt_.RuleVersion = *v;
  // The cloud verdict stage when the service answers; its tasks start now.
  auto cloud = NewCloudJudger(NCloudOption{.API = option.ApiDomain, .Cache = option.CacheName, .UploadLimit = 128},
                              &scan->rpt_);
  yars_->SetSsdeepThreshold(option.MinSsdeepThresHold);
  if (!option.PHPBin.empty() && !yars_->php_decoder()) {
    struct stat st;
    if (::stat(option.PHPBin.c_str(), &st) == 0)
      yars_->SetPhpDecoder(std::make_shared<decode::PHPDecode>(option.PHPBin, "PHP"));
  }
  if (option.PHPDeep) loadPhpdeep(*yars_, ResolveWorkers(option.Workers));
  yars_->SetAspDecoder(std::make_shared<decode::ASPDecode>("ASP"));
  if (cloud.ok()) {
    scan->rpt_.CloudValid = true;
    scan->cloudapi_ = (*cloud)->api();
    scan->bwJudger_ = std::move(cloud).value();
  } else {
    scan->rpt_.CloudValid = false;
    auto local = NewLocalJudger(scan->opt_, &scan->rpt_);
    if (local.ok())
      scan->bwJudger_ = std::move(local).value();
    else
      scan->bwJudger_ = NewDummyJudger(&scan->rpt_);
  }
  // Only the cloud and the cache look white files up by MD5.
  yars_->SetDigestWhite(scan->rpt_.CloudValid || !dynamic_cast<DummyJudger*>(scan->bwJudger_.get()));
  return std::unique_ptr<Scan>(std::move(scan));
}

NScan::NScan(YaraScanner& yars, ScanOption opt)
    : opt_(std::move(opt)), yars_(yars), programDir_(InvokedProgramDir()) {}

NScan::~NScan() {
  if (bwJudger_) bwJudger_->Close();
}

void NScan::PreScan(const std::vector<std::string>& roots) {
  rpt_.Matched.clear();
  rpt_.BWMatched.clear();
  std::string wd;
  if (char* cwd = getcwd(nullptr, 0)) {
    wd = cwd;
    free(cwd);
  } else {
    spdlog::error("GET WORKDIR ERROR {}", std::strerror(errno));
  }
  std::vector<std::string> kept;
  for (const auto& root : roots) {
    std::string abs = (!root.empty() && root[0] == '/') ? root : JoinPath(wd, root);
    struct stat st;
    if (SkipDirByName(root)) continue;
    if (abs.compare(0, programDir_.size(), programDir_) == 0 && programDir_ != ".") continue;
    if (stat(abs.c_str(), &st) != 0) continue;
    kept.push_back(root);
  }
  rpt_.ScanStart = std::chrono::system_clock::now();
  for (const auto& root : kept) {
    DoWalkDir(root, [this](const std::string&) { fileCount_.fetch_add(1); });
  }
  rpt_.FileTotal = fileCount_.load();
  // Scripts run by the deep decoder may read the scanned trees, nothing else.
  if (auto deep = std::dynamic_pointer_cast<decode::PhpDeepClient>(yars_.php_decoder())) deep->SetReadRoots(kept);
  dirs_ = std::move(kept);
}

std::shared_ptr<ScanResult> NScan::scanOne(ScanWorker& worker, const std::string& path) {
  std::string ext = Extension(path);
  if (SkipByExit(opt_, ext)) return nullptr;
  FileGate::Pass pass;
  if (opt_.Gate) {
    pass = opt_.Gate->Before(path);
    if (pass.action == FileGate::Action::kSkip) return nullptr;
    if (pass.action == FileGate::Action::kCarried) return std::move(pass.carried);
  }
  auto result = std::make_shared<ScanResult>();
  // The operation's error is not passed on: the result, as far as it got, is.
  Status st;
  if (ext == ".jar" || ext == ".war" || ext == ".ear")
    st = worker.ScanWAR(path, result.get());
  else if (ext == ".php" || MayHoldPhp(ext))
    st = worker.ScanPHP(path, result.get());
  else if (ext == ".asp")
    st = worker.ScanASP(path, result.get());
  else
    st = worker.ScanFile(path, result.get());
  if (!st.ok()) spdlog::debug("[yscan] scan {}: {}", path, st.ToString());
  if (opt_.Gate) opt_.Gate->After(path, pass, *result);
  return result;
}

void NScan::emit(std::shared_ptr<ScanResult> result) {
  if (result) {
    pending_.push_back(std::move(result));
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

void NScan::runSequential(ScanWorker& worker) {
  for (const auto& root : dirs_)
    DoWalkDir(root, [&](const std::string& path) { emit(scanOne(worker, path)); });
}

struct NScan::Job {
  uint64_t seq;  // walk sequence of paths[0]
  std::vector<std::string> paths;
};

// The walk feeds a bounded job queue; each worker scans with its own libyara
// scanner; results are put back in walk order before they are counted and
// sent on, so ids, numbering and progress equal those of one task. Files
// travel in batches, so threads hand work over (and wake each other) once a
// batch rather than once a file. A window semaphore keeps the walk at most
// kWindowBatches batches ahead of the oldest file not yet sent, which bounds
// memory whatever one slow file does.
void NScan::runParallel(int64_t workers) {
  constexpr size_t kBatch = 16;
  constexpr std::ptrdiff_t kWindowBatches = 64;  // 1,024 files
  std::counting_semaphore<> window(kWindowBatches);
  std::atomic<bool> stop{false};
  BlockingQueue<Job> jobs(static_cast<size_t>(workers) * 2);
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::map<uint64_t, std::shared_ptr<ScanResult>> done;
  uint64_t walked = 0;
  uint64_t wanted = 0;   // the sequence the verdict stage waits for
  bool waiting = false;  // whether it is asleep on done_cv
  bool walk_ended = false;
  std::exception_ptr failure;
  std::mutex failure_mu;
  auto fail = [&](std::exception_ptr e) {
    std::lock_guard lock(failure_mu);
    if (!failure) failure = e;
  };
  auto wake = [&] {
    std::lock_guard lock(done_mu);
    done_cv.notify_all();
  };

  std::vector<std::jthread> pool;
  for (int64_t i = 0; i < workers; ++i) {
    pool.emplace_back([&] {
      try {
        auto worker = yars_.NewWorker();
        if (!worker.ok()) throw std::runtime_error(worker.status().ToString());
        std::vector<std::shared_ptr<ScanResult>> results;
        while (auto job = jobs.Pop()) {
          results.clear();
          for (const auto& path : job->paths) results.push_back(scanOne(**worker, path));
          bool needed;
          {
            std::lock_guard lock(done_mu);
            for (size_t k = 0; k < results.size(); ++k) done.emplace(job->seq + k, std::move(results[k]));
            needed = waiting && wanted >= job->seq && wanted < job->seq + results.size();
          }
          if (needed) done_cv.notify_all();
        }
      } catch (...) {
        fail(std::current_exception());
        wake();
      }
    });
  }
  std::jthread walker([&] {
    try {
      Job batch{0, {}};
      auto send = [&] {
        if (batch.paths.empty() || stop) return;
        window.acquire();
        const size_t count = batch.paths.size();
        if (stop || !jobs.Push(std::move(batch))) return;
        std::lock_guard lock(done_mu);
        walked += count;
        batch = Job{walked, {}};
      };
      for (const auto& root : dirs_) {
        DoWalkDir(root, [&](const std::string& path) {
          if (stop) return;
          batch.paths.push_back(path);
          if (batch.paths.size() == kBatch) send();
        });
      }
      send();
    } catch (...) {
      fail(std::current_exception());
    }
    jobs.Close();
    std::lock_guard lock(done_mu);
    walk_ended = true;
    done_cv.notify_all();
  });

  for (uint64_t next = 0;; ++next) {
    std::shared_ptr<ScanResult> result;
    {
      std::unique_lock lock(done_mu);
      wanted = next;
      waiting = true;
      done_cv.wait(lock, [&] {
        std::lock_guard f(failure_mu);
        return done.count(next) || (walk_ended && next >= walked) || failure;
      });
      waiting = false;
      {
        std::lock_guard f(failure_mu);
        if (failure) break;
      }
      auto it = done.find(next);
      if (it == done.end()) break;  // walk ended and everything was sent
      result = std::move(it->second);
      done.erase(it);
    }
    emit(std::move(result));
    // Every batch but the last is full: its last file frees its place.
    if ((next + 1) % kBatch == 0) window.release();
  }
  if (failure) {
    stop = true;
    jobs.Close();
    window.release(kWindowBatches);  // wake a walker waiting for the window
    walker.join();
    pool.clear();
    std::rethrow_exception(failure);
  }
}

void NScan::Run() {
  mustBuild(opt_);
  lastPercent_ = 0;
  int64_t workers = ResolveWorkers(opt_.Workers);
  struct Finish {
    NScan* self;
    ~Finish() {
      self->flushPending();
      self->percentChan_.Close();
      self->bwJudger_->Close();
      self->rpt_.FileTotal = self->fileCount_.load();
      self->rpt_.ScanEnd = std::chrono::system_clock::now();
      std::lock_guard lock(self->stop_mu_);
      self->stopped_ = true;
      self->stop_cv_.notify_all();
    }
  };
  {
    Finish finish{this};
    if (workers <= 1) {
      auto worker = yars_.NewWorker();
      if (!worker.ok()) {
        spdlog::error("[yscan] NewWorker: {}", worker.status().ToString());
        // Every file still yields a (white) result.
        for (const auto& root : dirs_)
          DoWalkDir(root, [&](const std::string& path) {
            std::string ext = Extension(path);
            if (SkipByExit(opt_, ext)) return emit(nullptr);
            auto r = std::make_shared<ScanResult>();
            r->FileName = path;
            r->Type = RTYPE_WHITE;
            emit(r);
          });
      } else {
        runSequential(**worker);
      }
    } else {
      runParallel(workers);
    }
    percentChan_.Push(100);
  }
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
