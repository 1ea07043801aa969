/*
 * Binds flag names to caller-owned variables and fills them from the command line. Registration
 * writes the default and stores a setter that holds the target's pointer; Parse looks each name
 * up, calls its setter and keeps the remaining words for Args(). Targets must therefore outlive
 * every Parse call. Defaults prints the help text from the same table.
 */
#include "app/flag_set.h"

#include <fmt/format.h>

namespace qx::app {

// A stop rather than a failure: the caller prints the usage.
Status ErrHelp() { return Status::Stopped("flag: help requested"); }

namespace {

// Go's strconv.ParseBool.
bool ParseBool(const std::string& s, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  // The comma expression stores the value, then returns true. Spellings outside both lists, such
  // as "yes" or "tRue", leave the target untouched.
  for (const char* t : kTrue)
    if (s == t) return *out = true, true;
  for (const char* f : kFalse)
    if (s == f) return *out = false, true;
  return false;
}

}  // namespace

void FlagSet::String(std::string* target, const std::string& name, std::string def,
                     std::string usage) {
  *target = def;
  flags_[name] = Flag{false, std::move(usage), std::move(def), [target](const std::string& v) {
                        *target = v;
                        return true;
                      }};
}

void FlagSet::Bool(bool* target, const std::string& name, bool def, std::string usage) {
  *target = def;
  // The default is kept as text because Defaults compares it with "true".
  flags_[name] = Flag{true, std::move(usage), def ? "true" : "false",
                      [target](const std::string& v) { return ParseBool(v, target); }};
}

void FlagSet::Strings(std::vector<std::string>* target, const std::string& name, std::string usage) {
  target->clear();
  flags_[name] = Flag{false, std::move(usage), "", [target](const std::string& v) {
                        target->push_back(v);
                        return true;
                      }};
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  // Only the leftover words are reset. Targets keep values from an earlier call, and flags set
  // before an error stay set.
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" counts as a plain word and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string body = a.substr(dashes);
    // Rejects forms such as "---x", whose body is "-x", and "-=v", which has no name.
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return Status::InvalidArgument(fmt::format("bad flag syntax: {}", a));
    std::string name = body, value;
    bool has_value = false;
    // Splits at the first "=", so "-name=a=b" gives "a=b". "-name=" is an explicit empty value and
    // does not consume the next word.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return ErrHelp();
      return Status::InvalidArgument(fmt::format("flag provided but not defined: -{}", name));
    }
    Flag& f = it->second;
    // A boolean never takes the following word: "-version false" sets it to true and leaves
    // "false" as the first remaining word.
    if (f.is_bool) {
      if (!has_value) value = "true";
      if (!f.set(value))
        return Status::InvalidArgument(fmt::format("invalid boolean value \"{}\" for -{}", value, name));
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Status::InvalidArgument(fmt::format("flag needs an argument: -{}", name));
      // The next word is taken as it stands, even with a leading dash: "-level -version" sets
      // level to "-version".
      value = args[++i];
    }
    f.set(value);
  }
  const bool ended_by_dashes = i > 0 && args[i - 1] == "--";
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // A known flag after the first word would otherwise be taken as one more
  // word ("scan /var/www -output /tmp" scanning /tmp); "--" lets such a word
  // through on purpose.
  if (!ended_by_dashes) {
    // Starts at 1 because parsing stopped at word 0, which is no flag. Dashed words unknown to
    // this set pass, so a command's own flags can follow its name.
    for (size_t k = 1; k < rest_.size(); ++k) {
      const std::string& a = rest_[k];
      if (a.size() < 2 || a[0] != '-') continue;
      std::string name = a.substr(a[1] == '-' ? 2 : 1);
      name = name.substr(0, name.find('='));
      if (flags_.count(name) != 0)
        return Status::InvalidArgument(
            fmt::format("flag -{} given after \"{}\": flags go before directories", name, rest_[0]));
    }
  }
  return Status::OK();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.is_bool) out += " string";
    out += "\n    \t" + f.usage;
    // Defaults of false or empty text are not shown; a level default of "warn" adds (default
    // "warn").
    if (f.is_bool ? f.def == "true" : !f.def.empty())
      out += f.is_bool ? " (default true)" : fmt::format(" (default \"{}\")", f.def);
    out += "\n";
  }
  return out;
}

}  // namespace qx::app
