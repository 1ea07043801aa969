/* The native layer of the interpreter binding over the PHP embed SAPI.
 * Written in C: the interpreter aborts by longjmp, which must not cross C++
 * frames. */
#include "php/php_native.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/time.h>

/* php.h first: the other interpreter headers depend on it. */
#include "php.h"
#include "SAPI.h"
#include "php_main.h"
#include "php_variables.h"
#include "zend_exceptions.h"
#include "zend_ini.h"
#include "ext/date/php_date.h"

#include "php/darare.h"
#include "php/darare_replay.h"

#define QX_STR2(x) #x
#define QX_STR(x) QX_STR2(x)

/* The first eight lines keep headers, buffering and time limits out of the
 * way of a decoder; the rest replace what a php.ini would give: errors shown
 * in order with the output, PHP 5's default error level (no notices, strict
 * or deprecation messages), assertions compiled in, every superglobal built
 * at request start (with just-in-time superglobals ${'_SER'.'VER'} would
 * escape the decoding hooks), short open tags, bounded memory, no URL
 * streams. */
const char engine_ini_defaults[] =
    "expose_php = 0\n"
    "default_mimetype =\n"
    "html_errors = 0\n"
    "register_argc_argv = 1\n"
    "implicit_flush = 1\n"
    "output_buffering = 0\n"
    "max_execution_time = 0\n"
    "max_input_time = -1\n"
    "display_errors = 1\n"
    "display_startup_errors = 0\n"
    "log_errors = 0\n"
    "error_reporting = 22519\n"
    "zend.assertions = 1\n"
    "assert.active = 1\n"
    "auto_globals_jit = 0\n"
    "short_open_tag = 1\n"
    "memory_limit = 128M\n"
    "allow_url_fopen = 0\n"
    "allow_url_include = 0\n"
    "enable_dl = 0\n"
    "variables_order = \"EGPCS\"\n"
    "request_order = \"GP\"\n"
    "session.use_cookies = 0\n"
    "date.timezone = UTC\n"
    "\0";

const char engine_sapi_name[] = "qx-embed";

struct qx_php_engine {
  int unused;
};

struct qx_php_context {
  int unused;
};

struct qx_php_value {
  zval value;
  zend_string *text; /* value_string's conversion, when asked for */
};

static char *ini_copy;

static size_t qx_ub_write(const char *str, size_t length) {
  long long taken = engineWriteOut((qx_php_context *)SG(server_context), str, length);
  if (taken < 0 || (size_t)taken != length) php_handle_aborted_connection();
  return length;
}

static void qx_log_message(const char *message, int syslog_type) {
  (void)syslog_type;
  engineWriteLog((qx_php_context *)SG(server_context), message, strlen(message));
}

static int qx_header_handler(sapi_header_struct *header, sapi_header_op_enum op, sapi_headers_struct *headers) {
  (void)headers;
  if (op == SAPI_HEADER_REPLACE || op == SAPI_HEADER_ADD || op == SAPI_HEADER_DELETE)
    engineSetHeader((qx_php_context *)SG(server_context), (int)op, header->header, header->header_len);
  return 0;
}

static void qx_send_header(sapi_header_struct *header, void *server_context) {
  (void)header;
  (void)server_context;
}

static char *qx_read_cookies(void) { return NULL; }

static void qx_register_variables(zval *track_vars_array) { php_import_environment_variables(track_vars_array); }

static sapi_module_struct qx_sapi_module = {
    (char *)engine_sapi_name,    /* name */
    "qx PHP decoder",            /* pretty name */
    NULL,                        /* startup */
    php_module_shutdown_wrapper, /* shutdown */
    NULL,                        /* activate */
    NULL,                        /* deactivate */
    qx_ub_write,                 /* unbuffered write */
    NULL,                        /* flush */
    NULL,                        /* get uid */
    NULL,                        /* getenv */
    php_error,                   /* error handler */
    qx_header_handler,           /* header handler */
    NULL,                        /* send headers handler */
    qx_send_header,              /* send header handler */
    NULL,                        /* read POST data */
    qx_read_cookies,             /* read Cookies */
    qx_register_variables,       /* register server variables */
    qx_log_message,              /* Log message */
    NULL,                        /* Get request time */
    NULL,                        /* terminate process */
    STANDARD_SAPI_MODULE_PROPERTIES};

/* PHP 5's default build had ctype built in; Debian ships it as a shared
 * extension. It is loaded here rather than by an "extension" line, which
 * would open it with RTLD_DEEPBIND, a flag sanitizer runtimes refuse. Like a
 * missing extension of a php.ini, one that cannot be loaded is left out. */
static void load_ctype(void) {
  void *handle = dlopen(QX_PHP_EXTENSION_DIR "/ctype.so", RTLD_NOW | RTLD_GLOBAL);
  if (handle == NULL) return;
  zend_module_entry *(*get_module)(void) = (zend_module_entry * (*)(void)) dlsym(handle, "get_module");
  zend_module_entry *module = get_module != NULL ? get_module() : NULL;
  if (module == NULL || module->zend_api != ZEND_MODULE_API_NO || strcmp(module->build_id, ZEND_MODULE_BUILD_ID) != 0) {
    dlclose(handle);
    return;
  }
  module->type = MODULE_PERSISTENT;
  module->module_number = zend_next_free_module();
  module->handle = handle; /* closed at shutdown, as PHP does for its own */
  if (zend_register_module_ex(module) == NULL) dlclose(handle);
}

/* Runs where PHP registers its built-in extensions, before they start. */
static int register_extensions(void) {
  if (php_register_internal_extensions() == FAILURE) return FAILURE;
  load_ctype();
  return SUCCESS;
}

/* Debian's interpreter reads a zone's rules from /usr/share/zoneinfo each
 * time a script asks for the time. A sandboxed child may not open that tree,
 * and date() then crashes inside the interpreter (mktime and DateTime fail
 * with "Timezone database is corrupt"), so every script that prints a date
 * before its payload never reaches it. The rules are read once, before the
 * sandbox, into a database held in memory; without a zoneinfo tree it holds
 * UTC alone. */
#define QX_ZONEINFO "/usr/share/zoneinfo"
#define QX_ZONE_BYTES_MAX (1u << 16)
#define QX_ZONE_TREE_MAX (8u << 20)

/* Version 1 rules of UTC: no transitions, one type, "UTC". */
static const unsigned char utc_tzif[] = {
    'T', 'Z', 'i', 'f', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* magic, version, reserved */
    0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0,                         /* ut, std, leap counts */
    0,   0,   0,   0,   0, 0, 0, 1, 0, 0, 0, 4,                         /* time, type, char counts */
    0,   0,   0,   0,   0, 0,                                           /* offset 0, not DST, name at 0 */
    'U', 'T', 'C', 0};

struct zone_db_builder {
  timelib_tzdb_index_entry *index;
  int count, capacity;
  unsigned char *data;
  size_t size, data_capacity;
};

static struct zone_db_builder zone_db;
static timelib_tzdb zone_tzdb;

static int zone_add(struct zone_db_builder *b, const char *id, const unsigned char *bytes, size_t n) {
  if (b->size + n > QX_ZONE_TREE_MAX) return -1;
  if (b->count == b->capacity) {
    int capacity = b->capacity ? b->capacity * 2 : 512;
    timelib_tzdb_index_entry *grown = realloc(b->index, sizeof *grown * (size_t)capacity);
    if (grown == NULL) return -1;
    b->index = grown;
    b->capacity = capacity;
  }
  if (b->size + n > b->data_capacity) {
    size_t capacity = b->data_capacity ? b->data_capacity : 1u << 19;
    while (capacity < b->size + n) capacity *= 2;
    unsigned char *grown = realloc(b->data, capacity);
    if (grown == NULL) return -1;
    b->data = grown;
    b->data_capacity = capacity;
  }
  char *copy = strdup(id);
  if (copy == NULL) return -1;
  memcpy(b->data + b->size, bytes, n);
  b->index[b->count].id = copy;
  b->index[b->count].pos = (unsigned int)b->size;
  b->count++;
  b->size += n;
  return 0;
}

/* Zone files beneath `dir` (named relative to the tree), symbolic links
 * followed; posix/ and right/ only repeat the tree. */
static void zone_scan(struct zone_db_builder *b, const char *dir, const char *prefix, int depth) {
  if (depth > 3) return;
  DIR *d = opendir(dir);
  if (d == NULL) return;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.') continue;
    if (depth == 0 && (strcmp(e->d_name, "posix") == 0 || strcmp(e->d_name, "right") == 0)) continue;
    char path[PATH_MAX], id[256];
    if (snprintf(path, sizeof path, "%s/%s", dir, e->d_name) >= (int)sizeof path) continue;
    if (snprintf(id, sizeof id, "%s%s%s", prefix, *prefix ? "/" : "", e->d_name) >= (int)sizeof id) continue;
    struct stat st;
    if (stat(path, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      zone_scan(b, path, id, depth + 1);
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 44 || st.st_size > QX_ZONE_BYTES_MAX) continue;
    FILE *f = fopen(path, "rb");
    if (f == NULL) continue;
    static unsigned char bytes[QX_ZONE_BYTES_MAX];
    size_t n = fread(bytes, 1, sizeof bytes, f);
    fclose(f);
    if (n == (size_t)st.st_size && memcmp(bytes, "TZif", 4) == 0) zone_add(b, id, bytes, n);
  }
  closedir(d);
}

/* The interpreter looks zones up by binary search, ignoring case. */
static int zone_order(const void *a, const void *b) {
  return strcasecmp(((const timelib_tzdb_index_entry *)a)->id, ((const timelib_tzdb_index_entry *)b)->id);
}

static void zone_db_free(void) {
  for (int i = 0; i < zone_db.count; ++i) free(zone_db.index[i].id);
  free(zone_db.index);
  free(zone_db.data);
  memset(&zone_db, 0, sizeof zone_db);
}

/* Built once and kept for the life of the process: the interpreter holds
 * on to it across engine restarts. It is taken only as newer than the
 * interpreter's own, hence the version. */
static void install_zone_db(void) {
  if (zone_tzdb.index == NULL) {
    zone_scan(&zone_db, QX_ZONEINFO, "", 0);
    int has_utc = 0;
    for (int i = 0; i < zone_db.count && !has_utc; ++i) has_utc = strcasecmp(zone_db.index[i].id, "UTC") == 0;
    if (!has_utc && zone_add(&zone_db, "UTC", utc_tzif, sizeof utc_tzif) != 0) {
      zone_db_free();
      return;
    }
    qsort(zone_db.index, (size_t)zone_db.count, sizeof *zone_db.index, zone_order);
    zone_tzdb.version = "9999.1";
    zone_tzdb.index_size = zone_db.count;
    zone_tzdb.index = zone_db.index;
    zone_tzdb.data = zone_db.data;
  }
  php_date_set_tzdb(&zone_tzdb);
}

qx_php_engine *engine_init(void) {
  zend_signal_startup();
  sapi_startup(&qx_sapi_module);
  /* sapi_startup clears the module's ini entries, so they come after it. */
  qx_sapi_module.php_ini_ignore = 1;
  qx_sapi_module.php_ini_ignore_cwd = 1;
  /* phpinfo() as plain text, like the error messages. */
  qx_sapi_module.phpinfo_as_text = 1;
  ini_copy = malloc(sizeof engine_ini_defaults);
  if (ini_copy == NULL) {
    sapi_shutdown();
    errno = EPERM;
    return NULL;
  }
  memcpy(ini_copy, engine_ini_defaults, sizeof engine_ini_defaults);
  qx_sapi_module.ini_entries = ini_copy;
  php_register_internal_extensions_func = register_extensions;
  if (php_module_startup(&qx_sapi_module, &darare_module_entry) == FAILURE) {
    sapi_shutdown();
    free(ini_copy);
    ini_copy = NULL;
    errno = EPERM;
    return NULL;
  }
  install_zone_db();
  /* Scripts run in their own directory, as under PHP's command line and web
   * servers: a shell that reads its payload from a sibling file by a
   * relative name finds it. The host's directory comes back after each. */
  qx_php_engine *engine = malloc(sizeof *engine);
  errno = engine ? 0 : EPERM;
  return engine;
}

void engine_shutdown(qx_php_engine *engine) {
  php_module_shutdown();
  sapi_shutdown();
  free(ini_copy);
  ini_copy = NULL;
  free(engine);
  errno = 0;
}

/* A slice of the wall limit is running (engine_begin_slice) or has ended. */
static volatile sig_atomic_t slice_running;
static volatile sig_atomic_t slice_over;
/* Milliseconds of the wall limit left after the running slice. */
static long after_slice_ms;
static bool slice_armed;

/* What the interpreter's own timer signal does: the running script stops at
 * its next instruction with the time-limit error. The end of a slice only
 * interrupts; the interrupt hook unwinds the sliced call. */
static void wall_limit_reached(int sig) {
  (void)sig;
  if (slice_running) {
    slice_running = 0;
    slice_over = 1;
  } else {
    zend_atomic_bool_store_ex(&EG(timed_out), true);
  }
  zend_atomic_bool_store_ex(&EG(vm_interrupt), true);
}

static long timer_left_ms(void) {
  struct itimerval left;
  if (getitimer(ITIMER_REAL, &left) != 0) return 0;
  return (long)left.it_value.tv_sec * 1000 + left.it_value.tv_usec / 1000;
}

static void arm_timer_ms(long milliseconds) {
  struct itimerval timer;
  memset(&timer, 0, sizeof timer);
  timer.it_value.tv_sec = milliseconds / 1000;
  timer.it_value.tv_usec = (milliseconds % 1000) * 1000;
  setitimer(ITIMER_REAL, &timer, NULL);
}

static void (*orig_interrupt_function)(zend_execute_data *execute_data);

static void slice_interrupt(zend_execute_data *execute_data) {
  if (orig_interrupt_function) orig_interrupt_function(execute_data);
  if (!slice_over) return;
  slice_over = 0;
  /* As exit() does: no catch or finally of the script holds it up. */
  if (EG(exception) == NULL && EG(current_execute_data) != NULL) zend_throw_unwind_exit();
}

bool engine_begin_slice(long milliseconds) {
  if (zend_interrupt_function != slice_interrupt) {
    orig_interrupt_function = zend_interrupt_function;
    zend_interrupt_function = slice_interrupt;
  }
  slice_over = 0;
  const long left = timer_left_ms();
  /* Without a wall limit, or with less of it left, the limit decides. */
  if (slice_armed || left <= milliseconds) return false;
  after_slice_ms = left - milliseconds;
  slice_armed = true;
  slice_running = 1;
  arm_timer_ms(milliseconds);
  return true;
}

bool engine_end_slice(void) {
  if (!slice_armed) return false;
  slice_armed = false;
  /* Stopped first, so the slice cannot end as the whole limit. */
  struct itimerval stopped, left;
  memset(&stopped, 0, sizeof stopped);
  setitimer(ITIMER_REAL, &stopped, &left);
  const bool ran_out = !slice_running;
  const long unused = ran_out ? 0 : (long)left.it_value.tv_sec * 1000 + left.it_value.tv_usec / 1000;
  slice_running = 0;
  slice_over = 0;
  const long rest = after_slice_ms + unused;
  arm_timer_ms(rest > 0 ? rest : 1);
  after_slice_ms = 0;
  return ran_out;
}

void engine_set_wall_limit(long milliseconds) {
  /* A slice a fatal error left (its end never came) ends with the limit. */
  slice_armed = false;
  slice_running = 0;
  slice_over = 0;
  after_slice_ms = 0;
  static bool installed;
  if (!installed) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = wall_limit_reached;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    installed = sigaction(SIGALRM, &action, NULL) == 0;
  }
  struct itimerval timer;
  memset(&timer, 0, sizeof timer);
  if (installed && milliseconds > 0) {
    timer.it_value.tv_sec = milliseconds / 1000;
    timer.it_value.tv_usec = (milliseconds % 1000) * 1000;
  }
  setitimer(ITIMER_REAL, &timer, NULL);
  errno = installed || milliseconds <= 0 ? 0 : EPERM;
}

qx_php_context *context_new(void) {
  qx_php_context *context = malloc(sizeof *context);
  if (context == NULL) {
    errno = EPERM;
    return NULL;
  }
  SG(server_context) = context;
  SG(request_info).no_headers = 1;
  if (php_request_startup() == FAILURE) {
    SG(server_context) = NULL;
    free(context);
    errno = EPERM;
    return NULL;
  }
  errno = 0;
  return context;
}

static void arm_superglobals(void) {
  zend_is_auto_global_str(ZEND_STRL("_SERVER"));
  zend_is_auto_global_str(ZEND_STRL("_ENV"));
}

static void exec_file_handle(zend_file_handle *file) {
  volatile bool ok = true; /* set after a longjmp */
  zend_try {
    arm_superglobals();
    php_execute_script(file);
    /* Not after a fatal error or a timeout: the engine is winding down. */
    const int fatal = E_ERROR | E_CORE_ERROR | E_COMPILE_ERROR | E_USER_ERROR | E_RECOVERABLE_ERROR | E_PARSE;
    if (!(PG(last_error_message) != NULL && (PG(last_error_type) & fatal))) darare_call_uncalled_functions();
  }
  zend_catch { ok = false; }
  zend_end_try();
  zend_destroy_file_handle(file);
  EG(bailout) = NULL;
  errno = ok ? 0 : EPERM;
}

void context_exec(qx_php_context *context, const char *path) {
  (void)context;
  zend_file_handle file;
  zend_stream_init_filename(&file, path);
  exec_file_handle(&file);
}

void context_exec_source(qx_php_context *context, const char *path, const char *source, size_t length) {
  (void)context;
  /* A handle that already holds its text is never opened; the scanner
   * reads past the end, hence the zeroed margin. The handle frees it. */
  zend_file_handle file;
  zend_stream_init_filename(&file, path);
  file.buf = emalloc(length + ZEND_MMAP_AHEAD);
  memcpy(file.buf, source, length);
  memset(file.buf + length, 0, ZEND_MMAP_AHEAD);
  file.len = length;
  exec_file_handle(&file);
}

qx_php_value *context_eval(qx_php_context *context, const char *code, size_t length) {
  (void)context;
  /* As php_execute_script does: from here on errors are shown. */
  PG(during_request_startup) = 0;
  arm_superglobals();
  zend_string *source = zend_string_init(code, length, 0);
  uint32_t compiler_options = CG(compiler_options);
  CG(compiler_options) = ZEND_COMPILE_DEFAULT_FOR_EVAL;
  zend_op_array *op_array = zend_compile_string(source, engine_sapi_name, ZEND_COMPILE_POSITION_AFTER_OPEN_TAG);
  CG(compiler_options) = compiler_options;
  zend_string_release(source);
  if (op_array == NULL) {
    errno = EPERM;
    return NULL;
  }

  qx_php_value *value = ecalloc(1, sizeof *value);
  zval result;
  ZVAL_UNDEF(&result);
  /* An exit or a fatal error ends the run like it ends a script; the output
   * so far stays and the result is null. */
  zend_try {
    EG(no_extensions) = 1;
    zend_execute(op_array, &result);
    EG(no_extensions) = 0;
    if (EG(exception) != NULL) {
      if (Z_TYPE(EG(user_exception_handler)) != IS_UNDEF) zend_user_exception_handler();
      if (EG(exception) != NULL) zend_exception_error(EG(exception), E_ERROR);
    }
  }
  zend_catch {
    EG(no_extensions) = 0;
    zval_ptr_dtor(&result);
    ZVAL_UNDEF(&result);
  }
  zend_end_try();
  EG(bailout) = NULL;
  zend_destroy_static_vars(op_array);
  destroy_op_array(op_array);
  efree_size(op_array, sizeof(zend_op_array));

  if (Z_TYPE(result) == IS_UNDEF)
    ZVAL_NULL(&value->value);
  else
    ZVAL_COPY_VALUE(&value->value, &result);
  errno = 0;
  return value;
}

void context_destroy(qx_php_context *context) {
  php_request_shutdown(NULL);
  SG(server_context) = NULL;
  free(context);
  errno = 0;
}

int value_kind(const qx_php_value *value) {
  const zval *v = &value->value;
  if (Z_TYPE_P(v) == IS_REFERENCE) v = Z_REFVAL_P(v);
  switch (Z_TYPE_P(v)) {
    case IS_NULL:
    case IS_UNDEF:
      return QX_PHP_NULL;
    case IS_LONG:
      return QX_PHP_LONG;
    case IS_DOUBLE:
      return QX_PHP_DOUBLE;
    case IS_TRUE:
    case IS_FALSE:
      return QX_PHP_BOOL;
    case IS_STRING:
      return QX_PHP_STRING;
    case IS_ARRAY:
      return QX_PHP_ARRAY;
    case IS_OBJECT:
      return QX_PHP_OBJECT;
  }
  return QX_PHP_OTHER;
}

int64_t value_long(const qx_php_value *value) { return (int64_t)zval_get_long((zval *)&value->value); }

double value_double(const qx_php_value *value) { return zval_get_double((zval *)&value->value); }

int value_bool(const qx_php_value *value) { return zend_is_true((zval *)&value->value) ? 1 : 0; }

const char *value_string(qx_php_value *value, size_t *length) {
  if (value->text == NULL) {
    zval *v = &value->value;
    ZVAL_DEREF(v);
    if (Z_TYPE_P(v) == IS_ARRAY) {
      value->text = zend_string_init("Array", 5, 0);
    } else if (Z_TYPE_P(v) == IS_OBJECT) {
      value->text = zval_try_get_string_func(v);
      if (value->text == NULL) {
        zend_clear_exception();
        value->text = zend_string_init("Object", 6, 0);
      }
    } else {
      value->text = zval_get_string(v);
    }
  }
  *length = ZSTR_LEN(value->text);
  return ZSTR_VAL(value->text);
}

void value_destroy(qx_php_value *value) {
  if (value == NULL) return;
  zval_ptr_dtor(&value->value);
  if (value->text != NULL) zend_string_release(value->text);
  efree(value);
}
