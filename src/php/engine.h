// The host layer of the interpreter binding: Engine (one per process),
// Context (one per request) and Value (a result of Eval). Everything the
// interpreter writes goes to the running context's Output sink.
//
// Left out of this binding: Bind, Define and the host-defined classes
// (receivers), and Value's Slice/Map/Ptr conversions; the decoder needs none
// of them. There is no engine_init2 (a start-up with host-supplied ini text
// and extension list): the decoder's settings are fixed in
// engine_ini_defaults, and a second way in would let a caller loosen them
// (URL streams, dl, php.ini lookup). Scripts run in their own directory, as
// under PHP's command line (php_native.c).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "php/php_native.h"
#include "util/status.h"

namespace qx::php {

// Receives bytes; false reports an error (the interpreter then stops the
// script as for an aborted connection).
using Sink = std::function<bool(std::string_view)>;

class Value {
 public:
  explicit Value(qx_php_value* value) : value_(value) {}
  ~Value() { Destroy(); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  enum class Kind { Null, Long, Double, Bool, String, Array, Object, Other };
  Kind kind() const;
  int64_t Int() const;
  double Float() const;
  bool Bool() const;
  std::string String();
  // Harmless when repeated.
  void Destroy();

 private:
  qx_php_value* value_;
};

class Engine;

class Context {
 public:
  ~Context() { Destroy(); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Runs a script file. A fatal error or exit inside it is no failure.
  // "Error executing script '%s' in context" only when the interpreter's
  // abort escaped the script runner.
  Status Exec(const std::string& path);
  // As Exec, for a script whose bytes are given; `path` only names it.
  Status ExecSource(const std::string& path, std::string_view source);
  // Runs PHP code (no opening tag); the Value belongs to this context.
  // "Error executing script '%s' in context" (with the code) when the code
  // does not compile; the parse error is in the output.
  Result<Value*> Eval(const std::string& code);
  // Ends the request (flushing open output buffers to Output). Harmless when
  // repeated.
  void Destroy();

  Sink Output;
  Sink Log;
  // Filled by the script's header operations; names in canonical form.
  std::map<std::string, std::vector<std::string>> Header;

 private:
  friend class Engine;
  Context(Engine* engine, qx_php_context* context) : engine_(engine), context_(context) {}

  Engine* engine_;
  qx_php_context* context_;
  std::vector<std::unique_ptr<Value>> values_;
};

class Engine {
 public:
  // Starts the interpreter. "Cannot activate multiple engine instances" when
  // this process has one already; "PHP engine failed to initialize".
  static Result<std::unique_ptr<Engine>> New();
  ~Engine() { Destroy(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts a request. "Failed to initialize context for PHP engine", also
  // while another context is open (one request at a time).
  Result<std::unique_ptr<Context>> NewContext();
  // Ends every open context and shuts the interpreter down.
  void Destroy();

  // The context of a native handle while it is open; null otherwise.
  Context* FindContext(qx_php_context* context) const;
  // The process's engine, or null.
  static Engine* Current();

 private:
  friend class Context;
  explicit Engine(qx_php_engine* engine) : engine_(engine) {}

  qx_php_engine* engine_;
  std::map<qx_php_context*, Context*> contexts_;
};

// "Content-Type" from "content-type": first letter and each letter after a
// hyphen upper case, the rest lower case.
std::string CanonicalHeaderName(std::string_view name);

}  // namespace qx::php
