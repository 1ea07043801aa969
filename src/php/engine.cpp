/*
 * Wraps the C interpreter layer in owning C++ objects and routes what the interpreter emits back
 * to them. An engine starts first, then one context at a time, which runs scripts or code.
 * Meanwhile the C callbacks at the end find the open context through the process-wide engine
 * pointer and the handle map, and fill its sinks or header map. The native start and run calls
 * report failure through errno, so it is read straight after each of them. Teardown goes from
 * values to context to engine.
 */
#include "php/engine.h"

#include <cerrno>

namespace qx::php {
namespace {

// Not owning: Engine::New sets it and Engine::Destroy clears it. The C callbacks receive just a
// context handle, so this is their way to the engine.
Engine* g_engine = nullptr;

std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n\v\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// For output, the native writer treats a result other than `length` as an aborted connection, so
// -1 stops the script. Exceptions end here because the callers are C frames.
long long WriteTo(qx_php_context* handle, const char* data, size_t length, Sink Context::*sink) noexcept {
  try {
    Engine* engine = Engine::Current();
    Context* context = engine ? engine->FindContext(handle) : nullptr;
    if (context == nullptr) return -1;
    const Sink& target = context->*sink;
    // An unset sink drops the bytes but claims them all, so the script runs on.
    if (!target) return static_cast<long long>(length);
    if (!target(std::string_view(data, length))) return -1;
    return static_cast<long long>(length);
  } catch (...) {
    return -1;
  }
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // "x-FOO" becomes "X-Foo": x is raised, the hyphen sets `upper` again, F stays and both Os are
    // lowered.
    if (c >= 'a' && c <= 'z' && upper) c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z' && !upper) c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Value::Kind Value::kind() const {
  if (value_ == nullptr) return Kind::Null;
  switch (value_kind(value_)) {
    case QX_PHP_NULL: return Kind::Null;
    case QX_PHP_LONG: return Kind::Long;
    case QX_PHP_DOUBLE: return Kind::Double;
    case QX_PHP_BOOL: return Kind::Bool;
    case QX_PHP_STRING: return Kind::String;
    case QX_PHP_ARRAY: return Kind::Array;
    case QX_PHP_OBJECT: return Kind::Object;
  }
  return Kind::Other;
}

// The getters convert by PHP's rules whatever kind() says: the string "12abc" gives 12 here.
int64_t Value::Int() const { return value_ ? value_long(value_) : 0; }
double Value::Float() const { return value_ ? value_double(value_) : 0; }
bool Value::Bool() const { return value_ ? value_bool(value_) != 0 : false; }

std::string Value::String() {
  if (value_ == nullptr) return "";
  size_t length = 0;
  // The native value keeps this text until value_destroy, hence the copy; the explicit length
  // preserves NUL bytes.
  const char* text = value_string(value_, &length);
  return std::string(text, length);
}

void Value::Destroy() {
  if (value_ == nullptr) return;
  value_destroy(value_);
  value_ = nullptr;
}

Status Context::Exec(const std::string& path) {
  if (context_ == nullptr) return Status::Error("Error executing script '" + path + "' in context");
  context_exec(context_, path.c_str());
  if (errno != 0) return Status::Error("Error executing script '" + path + "' in context");
  return Status::OK();
}

Status Context::ExecSource(const std::string& path, std::string_view source) {
  if (context_ == nullptr) return Status::Error("Error executing script '" + path + "' in context");
  context_exec_source(context_, path.c_str(), source.data(), source.size());
  if (errno != 0) return Status::Error("Error executing script '" + path + "' in context");
  return Status::OK();
}

Result<Value*> Context::Eval(const std::string& code) {
  if (context_ == nullptr) return Status::Error("Error executing script '" + code + "' in context");
  qx_php_value* native = context_eval(context_, code.data(), code.size());
  if (errno != 0 || native == nullptr) return Status::Error("Error executing script '" + code + "' in context");
  // Each Value has its own allocation, so pointers handed out earlier survive growth of the
  // vector, until Destroy clears it.
  values_.push_back(std::make_unique<Value>(native));
  return values_.back().get();
}

void Context::Destroy() {
  if (context_ == nullptr) return;
  // Values live in request memory, so they go before the request ends.
  for (auto& v : values_) v->Destroy();
  values_.clear();
  // Request shutdown flushes output buffers through engineWriteOut, which must still find this
  // context, so the map entry goes afterwards.
  context_destroy(context_);
  // Frees the request slot for NewContext and lets the loop in Engine::Destroy come to an end.
  if (engine_ != nullptr) engine_->contexts_.erase(context_);
  context_ = nullptr;
}

Result<std::unique_ptr<Engine>> Engine::New() {
  if (g_engine != nullptr) return Status::Error("Cannot activate multiple engine instances");
  qx_php_engine* native = engine_init();
  if (errno != 0 || native == nullptr) return Status::Error("PHP engine failed to initialize");
  std::unique_ptr<Engine> engine(new Engine(native));
  g_engine = engine.get();
  return engine;
}

Result<std::unique_ptr<Context>> Engine::NewContext() {
  // The interpreter has a single request slot.
  if (engine_ == nullptr || !contexts_.empty()) return Status::Error("Failed to initialize context for PHP engine");
  qx_php_context* native = context_new();
  if (errno != 0 || native == nullptr) return Status::Error("Failed to initialize context for PHP engine");
  std::unique_ptr<Context> context(new Context(this, native));
  // The map borrows the pointer; the caller owns the Context, whose Destroy removes the entry.
  contexts_[native] = context.get();
  return context;
}

void Engine::Destroy() {
  if (engine_ == nullptr) return;
  while (!contexts_.empty()) contexts_.begin()->second->Destroy();
  engine_shutdown(engine_);
  engine_ = nullptr;
  if (g_engine == this) g_engine = nullptr;
}

Context* Engine::FindContext(qx_php_context* context) const {
  auto it = contexts_.find(context);
  return it == contexts_.end() ? nullptr : it->second;
}

Engine* Engine::Current() { return g_engine; }

}  // namespace qx::php

extern "C" long long engineWriteOut(qx_php_context* context, const char* data, size_t length) {
  return qx::php::WriteTo(context, data, length, &qx::php::Context::Output);
}

extern "C" long long engineWriteLog(qx_php_context* context, const char* data, size_t length) {
  return qx::php::WriteTo(context, data, length, &qx::php::Context::Log);
}

extern "C" void engineSetHeader(qx_php_context* handle, int op, const char* data, size_t length) {
  try {
    qx::php::Engine* engine = qx::php::Engine::Current();
    qx::php::Context* context = engine ? engine->FindContext(handle) : nullptr;
    if (context == nullptr) return;
    std::string_view text(data, length);
    auto colon = text.find(':');
    // Splits at the first colon: "x-time: 10:30" gives "X-Time" and "10:30". Without a colon the
    // whole text is the name, as a delete may send it.
    std::string name = qx::php::CanonicalHeaderName(qx::php::Trim(text.substr(0, colon)));
    std::string_view value = colon == std::string_view::npos ? std::string_view() : qx::php::Trim(text.substr(colon + 1));
    // Replacing with an empty value leaves the stored entry as it was.
    bool has_value = colon != std::string_view::npos && !value.empty();
    switch (op) {
      case 0:  // replace
        if (has_value) context->Header[name] = {std::string(value)};
        break;
      case 1:  // add
        if (has_value) context->Header[name].emplace_back(value);
        break;
      case 2:  // delete
        if (!name.empty()) context->Header.erase(name);
        break;
    }
  } catch (...) {
    // Never across the interpreter.
  }
}
