/* The native layer of the interpreter binding: a C interface over the PHP
 * embed SAPI. Each call reports failure through errno (0 on success, EPERM on
 * failure). The interpreter is single-threaded: one engine per process, one
 * open context at a time, every call from the same thread. */
#ifndef QX_PHP_PHP_NATIVE_H
#define QX_PHP_PHP_NATIVE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qx_php_engine qx_php_engine;
typedef struct qx_php_context qx_php_context;
typedef struct qx_php_value qx_php_value;

/* The settings every engine starts with, whatever configuration the host
 * has: no php.ini, PHPRC or conf.d is read. */
extern const char engine_ini_defaults[];

/* The name of the binding's server interface; also the source label of code
 * run by context_eval. */
extern const char engine_sapi_name[];

/* Starts the interpreter with engine_ini_defaults and the decoding module. */
qx_php_engine *engine_init(void);
void engine_shutdown(qx_php_engine *engine);

/* Starts a request with fresh interpreter state. */
qx_php_context *context_new(void);
/* Runs a script file. A fatal error or exit inside the script is not a
 * failure; the output up to that point stays. */
void context_exec(qx_php_context *context, const char *path);
/* As context_exec, for a script whose bytes are given: `path` names it
 * (__FILE__, relative includes) but is not opened. */
void context_exec_source(qx_php_context *context, const char *path, const char *source, size_t length);
/* Compiles and runs code (no opening tag). Fails only when the code does not
 * compile (the parse error has gone to the output). Returns a copy of the
 * code's return value (null when it returned nothing or ended by exit or a
 * fatal error); free it with value_destroy before context_destroy. */
qx_php_value *context_eval(qx_php_context *context, const char *code, size_t length);
/* From now on, a script still running after `milliseconds` of wall-clock
 * time ends as at its own time limit (a fatal error, the output so far
 * stays); 0 lifts the limit. The interpreter's own limit counts CPU time,
 * which on a busy host can take several times as long. */
void engine_set_wall_limit(long milliseconds);
/* The next `milliseconds` of the wall limit are a slice: when it runs out
 * first, the running code unwinds as after exit() (no catch stops it) and
 * the rest of the limit goes on after engine_end_slice. False (and nothing
 * changed) when no limit is set or less than the slice is left. The end
 * says whether the slice ran out. */
bool engine_begin_slice(long milliseconds);
bool engine_end_slice(void);
/* Ends the request; output buffers the script left open are flushed first. */
void context_destroy(qx_php_context *context);

enum qx_php_kind {
  QX_PHP_NULL = 0,
  QX_PHP_LONG = 1,
  QX_PHP_DOUBLE = 2,
  QX_PHP_BOOL = 3,
  QX_PHP_STRING = 4,
  QX_PHP_ARRAY = 5,
  QX_PHP_OBJECT = 6,
  QX_PHP_OTHER = 7,
};

int value_kind(const qx_php_value *value);
int64_t value_long(const qx_php_value *value);
double value_double(const qx_php_value *value);
int value_bool(const qx_php_value *value);
/* The value converted to a string (as PHP's strval would, without notices);
 * valid until value_destroy. */
const char *value_string(qx_php_value *value, size_t *length);
void value_destroy(qx_php_value *value);

/* Callbacks into the host layer; they find their context by its handle.
 * Write callbacks return the number of bytes taken or -1. */
long long engineWriteOut(qx_php_context *context, const char *data, size_t length);
long long engineWriteLog(qx_php_context *context, const char *data, size_t length);
/* op: 0 replace, 1 add, 2 delete. */
void engineSetHeader(qx_php_context *context, int op, const char *data, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* QX_PHP_PHP_NATIVE_H */
