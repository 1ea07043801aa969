/*
 * Loads and saves the YAML settings held in Config. loadConf reads the whole file and passes the
 * text to Decode, which leaves a field alone when its key is absent; a missing file instead gets
 * the default skip list and is written out through saveConf. An existing file does not bring in
 * those defaults, so keys it lacks keep what the caller had in cfg. Failures travel as Status
 * values, and YAML syntax exceptions become one inside Decode.
 */
#include "app/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>

#include "app/i18n.h"

namespace qx::app {
namespace {

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the result (write errors may surface only here).
  int Close() {
    int rc = ::close(fd_);
    // Reset even when close fails, so the destructor cannot close a number that may since belong
    // to another file. errno stays intact for the caller.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

struct FileText {
  Status status;
  bool missing = false;  // the file does not exist
  std::string text;
};

FileText ReadWhole(const std::string& path) {
  FileText out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Kept apart from other open errors because loadConf creates a file on ENOENT alone; a
    // permission error must not lead to a rewrite.
    out.missing = errno == ENOENT;
    out.status = Status::FromErrno(errno, "open " + path);
    return out;
  }
  char buf[8192];
  // Reads until end of file; EINTR matches no branch and simply retries. After another error the
  // partial text remains, but loadConf decodes it only when the status is ok.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      out.status = Status::FromErrno(errno, "read " + path);
      break;
    }
  }
  return out;
}

// Decoding keeps going past a badly shaped value so that the other keys still
// take effect; every problem is collected into one error.
class Decoder {
 public:
  // An absent key leaves the field alone, while a key with no value, such as "cache:", clears it.
  // A scalar is taken as text, so max_size: 10 gives "10".
  void Text(const YAML::Node& node, const char* key, std::string& field) {
    if (!node.IsDefined()) return;
    if (node.IsNull()) {
      field.clear();
    } else if (node.IsScalar()) {
      field = node.Scalar();
    } else {
      Fail(node, key, "a text");
    }
  }

  void List(const YAML::Node& node, const char* key, std::vector<std::string>& field) {
    if (!node.IsDefined()) return;
    if (node.IsNull()) {
      field.clear();
      return;
    }
    if (!node.IsSequence()) {
      Fail(node, key, "a list of texts");
      return;
    }
    // Items gather in a local list that then replaces the field, so nothing is appended to earlier
    // values. A bad item is reported and skipped: [.css, {a: b}] stores just .css and still yields
    // an error.
    std::vector<std::string> items;
    for (const auto& item : node) {
      if (item.IsNull()) {
        items.emplace_back();
      } else if (item.IsScalar()) {
        items.push_back(item.Scalar());
      } else {
        Fail(item, key, "a text");
      }
    }
    field = std::move(items);
  }

  void Rule(const YAML::Node& node, CustomRule& rule) {
    if (!node.IsDefined()) return;
    if (node.IsNull()) {
      rule = CustomRule{};
      return;
    }
    if (!node.IsMap()) {
      Fail(node, "custome_rule", "a mapping");
      return;
    }
    Text(node["description"], "description", rule.Description);
    List(node["lr"], "lr", rule.LR);
  }

  Status Result() const {
    if (errors_.empty()) return Status::OK();
    return Status::Error("yaml: unmarshal errors: " + fmt::format("{}", fmt::join(errors_, "; ")));
  }

 private:
  void Fail(const YAML::Node& node, const char* key, const char* want) {
    errors_.push_back(fmt::format("line {}: cannot decode \"{}\" as {}", node.Mark().line + 1, key, want));
  }
  std::vector<std::string> errors_;
};

Status Decode(const std::string& text, Config& cfg) {
  YAML::Node root;
  // A syntax error returns before any field is touched, unlike a shape error, which leaves the
  // other keys decoded.
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Status::Error(fmt::format("yaml: {}", e.what()));
  }
  if (root.IsNull()) return Status::OK();  // empty file or comments only
  if (!root.IsMap()) return Status::Error("yaml: the document is not a mapping");
  Decoder d;
  d.Text(root["rule"], "rule", cfg.ExtRule);
  d.Text(root["output_dir"], "output_dir", cfg.OutDir);
  d.Text(root["cache"], "cache", cfg.CacheDB);
  d.List(root["exclude"], "exclude", cfg.ExcludeExt);
  d.List(root["include"], "include", cfg.IncludeExt);
  d.Rule(root["custome_rule"], cfg.Rule);
  d.List(root["exclude_paths"], "exclude_paths", cfg.ExcludePaths);
  d.Text(root["max_size"], "max_size", cfg.MaxSize);
  return d.Result();
}

void EmitList(YAML::Emitter& e, const std::vector<std::string>& list) {
  if (list.empty()) e << YAML::Flow;  // "[]"
  e << YAML::BeginSeq;
  for (const auto& item : list) e << item;
  e << YAML::EndSeq;
}

std::string Encode(const Config& cfg) {
  YAML::Emitter e;
  e << YAML::BeginMap;
  if (!cfg.ExtRule.empty()) e << YAML::Key << "rule" << YAML::Value << cfg.ExtRule;
  if (!cfg.OutDir.empty()) e << YAML::Key << "output_dir" << YAML::Value << cfg.OutDir;
  if (!cfg.CacheDB.empty()) e << YAML::Key << "cache" << YAML::Value << cfg.CacheDB;
  // Both lists are written even when empty; their [] reads back as an empty list, which clears the
  // field.
  e << YAML::Key << "exclude" << YAML::Value;
  EmitList(e, cfg.ExcludeExt);
  e << YAML::Key << "include" << YAML::Value;
  EmitList(e, cfg.IncludeExt);
  // Either part being set writes both, so a description alone comes with an empty lr list.
  if (!cfg.Rule.Description.empty() || !cfg.Rule.LR.empty()) {
    e << YAML::Key << "custome_rule" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "description" << YAML::Value << cfg.Rule.Description;
    e << YAML::Key << "lr" << YAML::Value;
    EmitList(e, cfg.Rule.LR);
    e << YAML::EndMap;
  }
  if (!cfg.ExcludePaths.empty()) {
    e << YAML::Key << "exclude_paths" << YAML::Value;
    EmitList(e, cfg.ExcludePaths);
  }
  if (!cfg.MaxSize.empty()) e << YAML::Key << "max_size" << YAML::Value << cfg.MaxSize;
  e << YAML::EndMap;
  return std::string(e.c_str()) + "\n";
}

std::string Describe(const Config& cfg) {
  return fmt::format("{{ExtRule:{} OutDir:{} CacheDB:{} ExcludeExt:[{}] IncludeExt:[{}] Rule:{{Description:{} LR:[{}]}}}}",
                     cfg.ExtRule, cfg.OutDir, cfg.CacheDB, fmt::join(cfg.ExcludeExt, " "),
                     fmt::join(cfg.IncludeExt, " "), cfg.Rule.Description, fmt::join(cfg.Rule.LR, " "));
}

}  // namespace

void MakeDefaultCfg(Config& cfg) {
  cfg.ExcludeExt = {".css", ".js",   ".woff", ".woff2", ".ttf", ".eot", ".doc", ".docx",
                    ".ppt", ".pptx", ".csv",  ".xls",   ".xlsx", ".rpm", ".xml", ".map"};
}

Status saveConf(const Config& cfg, const std::string& configPath) {
  // Encoding comes before the open because O_TRUNC empties an existing file at once. The mode
  // applies when the file is created and is narrowed by the umask.
  std::string text = Encode(cfg);
  Fd fd(::open(configPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Status::FromErrno(errno, "open " + configPath);
  std::string_view rest = text;
  // write may take just part of the data: if 300 of 500 bytes go out, the next pass starts at the
  // remaining 200.
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno(errno, "write " + configPath);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.Close() != 0) return Status::FromErrno(errno, "close " + configPath);
  return Status::OK();
}

Status loadConf(Config& cfg, const std::string& configPath) {
  FileText file = ReadWhole(configPath);
  if (file.missing) {
    MakeDefaultCfg(cfg);
    spdlog::info("config not exist, make default :{}", Describe(cfg));
    return saveConf(cfg, configPath);
  }
  // Read and decode failures log the same translated message; the returned status carries the
  // detail.
  Status st = file.status.ok() ? Decode(file.text, cfg) : file.status;
  if (!st.ok()) spdlog::error("{}", T("config format error"));
  return st;
}

}  // namespace qx::app
