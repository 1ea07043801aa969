/* The decoding module: the printing code paths (eval, assert, preg_replace
 * with the e modifier, create_function), the neutralised functions and the
 * module identity. Request data, comparisons and dynamic calls are in
 * darare_opcodes.c; PHP 5 compatibility in darare_compat.c. */
#include "php/darare.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

/* php.h first: the other interpreter headers depend on it. */
#include "php.h"
#include "SAPI.h"
/* The interpreter uses the 8-bit library. */
#define PCRE2_CODE_UNIT_WIDTH 8
#include "ext/pcre/php_pcre.h"
#include "ext/standard/file.h"
#include "ext/standard/info.h"
#include "ext/standard/php_string.h"
#include "php_ini.h"
#include "zend_exceptions.h"
#include "zend_smart_str.h"

#include "php/darare_internal.h"

/* From ext/pcre (not in its header). */
#define DARARE_PREG_SET_ORDER 2
#define DARARE_PREG_OFFSET_CAPTURE (1 << 8)

static const char *const kRequestWords[] = {"_POST", "_GET", "_COOKIE", "_SERVER", "_REQUEST", "_FILES"};
static const char *const kMarkers[] = {"$_POST[",    "$_GET[",   "$_COOKIE[",  "$_SERVER[",
                                       "$_REQUEST[", "$_FILES[", "$_SESSION[", "$_REMOTE["};

static bool contains_any(const char *text, size_t length, const char *const *needles, size_t count) {
  const char *end = text + length;
  for (size_t i = 0; i < count; ++i) {
    size_t n = strlen(needles[i]);
    if (n <= length && zend_memnstr(text, needles[i], n, end) != NULL) return true;
  }
  return false;
}

bool darare_has_request_word(const char *text, size_t length) {
  return contains_any(text, length, kRequestWords, sizeof kRequestWords / sizeof *kRequestWords);
}

bool darare_has_marker(const char *text, size_t length) {
  return contains_any(text, length, kMarkers, sizeof kMarkers / sizeof *kMarkers);
}

/* A placeholder as a read makes it: "$_KIND[" then a quoted key up to '"]'
 * or an integer and ']'. */
static bool placeholder_at(const char *p, const char *end) {
  static const char *const kKinds[] = {"POST", "GET", "COOKIE", "SERVER", "REQUEST", "FILES", "SESSION", "REMOTE"};
  if (end - p < 4 || p[0] != '$' || p[1] != '_') return false;
  p += 2;
  for (size_t i = 0; i < sizeof kKinds / sizeof *kKinds; ++i) {
    size_t n = strlen(kKinds[i]);
    if ((size_t)(end - p) <= n || memcmp(p, kKinds[i], n) != 0 || p[n] != '[') continue;
    const char *q = p + n + 1;
    if (q < end && *q == '"') {
      for (++q; q + 1 < end; ++q)
        if (q[0] == '"' && q[1] == ']') return true;
      return false;
    }
    if (q < end && *q == '-') ++q;
    const char *digits = q;
    while (q < end && *q >= '0' && *q <= '9') ++q;
    return q > digits && q < end && *q == ']';
  }
  return false;
}

bool darare_has_placeholder(const char *text, size_t length) {
  const char *end = text + length;
  for (const char *p = text; (p = memchr(p, '$', (size_t)(end - p))) != NULL; ++p)
    if (placeholder_at(p, end)) return true;
  return false;
}

void darare_print(const char *text, size_t length) {
  if (length == 0) return;
  /* Past the script's output buffers: inside an output handler
   * (ob_start('assert')) buffered output is lost, and a script that hides
   * what it does (ob_start(); ... ob_end_clean();) would discard the line. */
  if (OG(running) != NULL || php_output_get_level() > 0)
    php_output_write_unbuffered(text, length);
  else
    php_output_write(text, length);
}

void darare_print_wrapped(const char *prefix, const char *arg, size_t arg_length, const char *suffix) {
  darare_print(prefix, strlen(prefix));
  darare_print(arg, strnlen(arg, arg_length));
  darare_print(suffix, strlen(suffix));
}

/* ---- eval and the compiler ---------------------------------------------- */

static zend_op_array *(*orig_compile_string)(zend_string *source, const char *filename, zend_compile_position position);

/* Evaluated code prints itself before it is compiled. PHP 5 reported a parse
 * error in evaluated code and went on (eval returned false); PHP 8 throws,
 * which would end the script, so the error is reported and cleared here. */
static zend_op_array *darare_compile_string(zend_string *source, const char *filename, zend_compile_position position) {
  if (filename != NULL && strstr(filename, "eval()'d code") != NULL)
    darare_print_wrapped("eval(", ZSTR_VAL(source), ZSTR_LEN(source), ");\n");
  uint32_t options = CG(compiler_options);
  CG(compiler_options) |= ZEND_COMPILE_NO_BUILTINS;
  zend_op_array *op_array = orig_compile_string(source, filename, position);
  CG(compiler_options) = options;
  if (op_array == NULL && EG(exception) != NULL && EG(exception)->ce == zend_ce_parse_error) {
    zend_object *ex = EG(exception);
    GC_ADDREF(ex);
    zend_clear_exception();
    zend_exception_error(ex, E_PARSE);
  }
  return op_array;
}

static zend_op_array *(*orig_compile_file)(zend_file_handle *file, int type);

/* PHP 4 leftovers that PHP 8 cannot parse: "=& new" (still accepted by PHP
 * 5) and call-time pass-by-reference "f(&$x)". NULL when neither occurs. */
static zend_string *without_php4_syntax(zend_string *source) {
  static const char *const kFixes[][2] = {
      {"/=\\s*&\\s*new\\b/i", "= new"},
      {"/([,(]\\s*)&(\\s*\\$)/", "$1$2"},
      /* "<?php$x": PHP 8 wants white space after the open tag. */
      {"/<\\?php(?=[^\\s])/i", "<?php "},
      /* Octal literals with 8 or 9 in them (PHP 5 stopped at the bad digit). */
      {"/(?<![\\w.$\\\\])0[0-7]*[89][0-9]*(?![\\w.])/", "0"},
      /* A lone backslash as a double-quoted argument ("\", a common slip
       * that swallows the rest of the file into one string). */
      {"/\"\\\\\"(?=\\s*[,)])/", "\"\\\\\\\\\""},
  };
  zend_string *text = zend_string_copy(source);
  bool changed = false;
  for (size_t i = 0; i < sizeof kFixes / sizeof *kFixes; ++i) {
    zend_string *regex = zend_string_init(kFixes[i][0], strlen(kFixes[i][0]), 0);
    zend_string *with = zend_string_init(kFixes[i][1], strlen(kFixes[i][1]), 0);
    size_t count = 0;
    zend_string *fixed = php_pcre_replace(regex, text, ZSTR_VAL(text), ZSTR_LEN(text), with, (size_t)-1, &count);
    zend_string_release(regex);
    zend_string_release(with);
    zend_string_release(text);
    if (fixed == NULL) return NULL;
    text = fixed;
    changed = changed || count > 0;
  }
  if (!changed) {
    zend_string_release(text);
    return NULL;
  }
  return text;
}

/* Broken copies of scripts (page markup pasted into code, a lost semicolon,
 * brace or parenthesis, a mangled line) still hold what they run. A parse
 * error gets one repair at the line it names and the text is compiled again,
 * a bounded number of times: markup at the start of the line is printed as
 * page text (`reopen`: the code goes on after it, else it ends there;
 * `markup` is set); a missing end gets a semicolon, then braces; an opening
 * tag inside code goes; any other line is blanked. Line numbers stay as they
 * were. NULL when nothing is left to try. */
enum { kParseRepairs = 40 };

static zend_string *repaired_source(zend_string *text, zend_object *error, bool reopen, bool *markup) {
  zend_class_entry *base = zend_get_exception_base(error);
  zval rv_message, rv_line;
  zval *message = zend_read_property_ex(base, error, ZSTR_KNOWN(ZEND_STR_MESSAGE), 1, &rv_message);
  zval *line_zv = zend_read_property_ex(base, error, ZSTR_KNOWN(ZEND_STR_LINE), 1, &rv_line);
  if (Z_TYPE_P(message) != IS_STRING || Z_TYPE_P(line_zv) != IS_LONG) return NULL;
  const char *what = Z_STRVAL_P(message);
  zend_long line = Z_LVAL_P(line_zv);
  const char *buf = ZSTR_VAL(text), *end = buf + ZSTR_LEN(text);
  zend_long lines = 1;
  for (const char *p = buf; (p = memchr(p, '\n', (size_t)(end - p))) != NULL; ++p) ++lines;
  bool unclosed = strncmp(what, "Unclosed '", 10) == 0;
  if (strstr(what, "unexpected end of file") != NULL || (unclosed && what[10] == '{' && line >= lines)) {
    /* A missing end: a semicolon first, braces after it. */
    bool had_semicolon = ZSTR_LEN(text) > 0 && end[-1] == ';';
    return zend_string_concat2(buf, ZSTR_LEN(text), had_semicolon || unclosed ? "\n}" : "\n;", 2);
  }
  /* "Unclosed '(' on line N": the statement that opens it goes. */
  const char *on_line = strstr(what, " on line ");
  if (unclosed && on_line != NULL) line = ZEND_STRTOL(on_line + 9, NULL, 10);
  if (line < 1) return NULL;
  const char *start = buf;
  for (zend_long n = 1; n < line && start < end; ++n) {
    const char *nl = memchr(start, '\n', (size_t)(end - start));
    if (nl == NULL) return NULL;
    start = nl + 1;
  }
  const char *stop = memchr(start, '\n', (size_t)(end - start));
  if (stop == NULL) stop = end;
  const char *first = start;
  while (first < stop && (*first == ' ' || *first == '\t' || *first == '\r')) ++first;
  if (first == stop) return NULL;
  size_t at = (size_t)(start - buf);
  if (*first == '<' && first + 1 < stop && (isalpha((unsigned char)first[1]) || first[1] == '/' || first[1] == '!')) {
    /* Markup where code was expected: it is printed and the code goes on
     * after it, or ends before it. */
    *markup = true;
    if (!reopen) return zend_string_concat3(buf, at, "?>", 2, start, (size_t)(end - start));
    zend_string *wrapped = zend_string_concat3(buf, at, "?>", 2, start, (size_t)(stop - start));
    zend_string *whole =
        zend_string_concat3(ZSTR_VAL(wrapped), ZSTR_LEN(wrapped), "<?php ", 6, stop, (size_t)(end - stop));
    zend_string_release(wrapped);
    return whole;
  }
  zend_string *blanked = zend_string_init(buf, ZSTR_LEN(text), 0);
  size_t width = (size_t)(stop - start);
  /* An opening tag inside code: only the tag goes. */
  if (stop - first >= 2 && first[0] == '<' && first[1] == '?') {
    at = (size_t)(first - buf);
    width = stop - first >= 5 && strncasecmp(first + 2, "php", 3) == 0 ? 5 : 2;
  }
  memset(ZSTR_VAL(blanked) + at, ' ', width);
  return blanked;
}

/* A script that does not parse gets one more try without PHP 4 syntax,
 * compiled from the fixed text under its own name. The original error stands
 * when that fails too. */
static zend_op_array *compile_file_php5(zend_file_handle *file, int type);

/* The main script (nothing runs yet) gets register_globals. */
static zend_op_array *darare_compile_file(zend_file_handle *file, int type) {
  bool main_script = EG(current_execute_data) == NULL;
  zend_op_array *op_array = compile_file_php5(file, type);
  if (main_script && op_array != NULL) darare_register_globals(op_array);
  return op_array;
}

/* PHP 5's <script language="php"> ... </script> blocks (gone in PHP 7) as
 * PHP tags; NULL when there are none. */
static zend_string *without_script_tags(const char *buf, size_t len) {
  static const char kRegex[] = "/<script\\s+language\\s*=\\s*[\"']?php[\"']?\\s*>(.*?)<\\/script\\s*>/is";
  zend_string *regex = zend_string_init(kRegex, sizeof kRegex - 1, 0);
  zend_string *with = zend_string_init(ZEND_STRL("<?php $1 ?>"), 0);
  zend_string *source = zend_string_init(buf, len, 0);
  size_t count = 0;
  zend_string *fixed = php_pcre_replace(regex, source, ZSTR_VAL(source), ZSTR_LEN(source), with, (size_t)-1, &count);
  zend_string_release(regex);
  zend_string_release(with);
  zend_string_release(source);
  if (fixed != NULL && count == 0) {
    zend_string_release(fixed);
    fixed = NULL;
  }
  return fixed;
}

static zend_op_array *compile_file_php5(zend_file_handle *file, int type) {
  zend_op_array *op_array = orig_compile_file(file, type);
  if (op_array != NULL && file->buf != NULL && zend_memnistr(file->buf, "language", 8, file->buf + file->len) != NULL) {
    zend_string *fixed = without_script_tags(file->buf, file->len);
    if (fixed != NULL) {
      const char *name = file->opened_path ? ZSTR_VAL(file->opened_path) : ZSTR_VAL(file->filename);
      zend_op_array *again = orig_compile_string(fixed, name, ZEND_COMPILE_POSITION_AT_SHEBANG);
      zend_string_release(fixed);
      if (again != NULL) {
        destroy_op_array(op_array);
        efree(op_array);
        return again;
      }
      if (EG(exception) != NULL) zend_clear_exception();
    }
  }
  if (op_array != NULL || EG(exception) == NULL || EG(exception)->ce != zend_ce_parse_error || file->buf == NULL)
    return op_array;
  zend_object *error = EG(exception);
  GC_ADDREF(error);
  zend_clear_exception();
  const char *name = file->opened_path ? ZSTR_VAL(file->opened_path) : ZSTR_VAL(file->filename);
  zend_string *source = zend_string_init(file->buf, file->len, 0);
  /* The PHP 4 fixes first; then each parse error left gets one repair. */
  zend_string *fixed = without_php4_syntax(source);
  zend_string *start = fixed != NULL ? fixed : zend_string_copy(source);
  zend_string_release(source);
  /* Markup in code is first printed with the code going on after it; when
   * that never compiles, the code ends before it instead. */
  for (int reopen = 1; reopen >= 0; --reopen) {
    zend_string *text = zend_string_copy(start);
    zend_object *last = NULL;
    if (fixed == NULL) {
      GC_ADDREF(error);
      last = error;
    }
    bool markup = false;
    for (int tries = 0; tries <= kParseRepairs; ++tries) {
      if (last == NULL) {
        op_array = orig_compile_string(text, name, ZEND_COMPILE_POSITION_AT_SHEBANG);
        if (op_array != NULL) {
          zend_string_release(text);
          zend_string_release(start);
          OBJ_RELEASE(error);
          return op_array;
        }
        if (EG(exception) == NULL || EG(exception)->ce != zend_ce_parse_error) break;
        last = EG(exception);
        GC_ADDREF(last);
        zend_clear_exception();
      }
      zend_string *next = tries < kParseRepairs ? repaired_source(text, last, reopen != 0, &markup) : NULL;
      OBJ_RELEASE(last);
      last = NULL;
      if (next == NULL) break;
      zend_string_release(text);
      text = next;
    }
    if (last != NULL) OBJ_RELEASE(last);
    if (EG(exception) != NULL) zend_clear_exception();
    zend_string_release(text);
    if (!markup) break;
  }
  zend_string_release(start);
  zend_throw_exception_internal(error);
  return NULL;
}

/* ---- assert --------------------------------------------------------------- */

static zif_handler orig_assert;

static ZEND_FUNCTION(darare_assert) {
  if (ZEND_NUM_ARGS() >= 1 && zend_ini_long(ZEND_STRL("assert.active"), 0) != 0) {
    zval *assertion = ZEND_CALL_ARG(execute_data, 1);
    ZVAL_DEREF(assertion);
    if (Z_TYPE_P(assertion) == IS_STRING) {
      darare_print_wrapped("assert(", Z_STRVAL_P(assertion), Z_STRLEN_P(assertion), ")");
      RETURN_TRUE;
    }
  }
  orig_assert(execute_data, return_value);
}

/* ---- create_function -------------------------------------------------------- */

/* PHP 5's create_function evaluated "function __lambda_func(args){body}";
 * the same text goes through the eval line, and the function itself is a
 * closure, which every way of calling a created function accepts. */
static ZEND_FUNCTION(create_function) {
  zend_string *args, *body;
  ZEND_PARSE_PARAMETERS_START(2, 2)
  Z_PARAM_STR(args)
  Z_PARAM_STR(body)
  ZEND_PARSE_PARAMETERS_END();

  smart_str shown = {0};
  smart_str_appends(&shown, "function __lambda_func(");
  smart_str_append(&shown, args);
  smart_str_appends(&shown, "){");
  smart_str_append(&shown, body);
  smart_str_appends(&shown, "}");
  smart_str_0(&shown);
  darare_print_wrapped("eval(", ZSTR_VAL(shown.s), ZSTR_LEN(shown.s), ");\n");
  smart_str_free(&shown);

  smart_str code = {0};
  smart_str_appends(&code, "function(");
  smart_str_append(&code, args);
  smart_str_appends(&code, "){");
  smart_str_append(&code, body);
  smart_str_appends(&code, "}");
  smart_str_0(&code);
  char *description = zend_make_compiled_string_description("runtime-created function");
  zval closure;
  zend_result rc = zend_eval_stringl(ZSTR_VAL(code.s), ZSTR_LEN(code.s), &closure, description);
  efree(description);
  smart_str_free(&code);
  if (rc == FAILURE) RETURN_FALSE;
  RETURN_COPY_VALUE(&closure);
}

/* ---- preg_replace with the e modifier ------------------------------------- */

static zif_handler orig_preg_replace;
static zif_handler orig_preg_filter;

/* The stock handler of whichever of the two was called. */
static void stock_preg(zend_execute_data *execute_data, zval *return_value) {
  if (zend_string_equals_literal(EX(func)->common.function_name, "preg_filter"))
    orig_preg_filter(execute_data, return_value);
  else
    orig_preg_replace(execute_data, return_value);
}

/* The pattern without its e modifier, or NULL when it has none. */
static zend_string *strip_e_modifier(zend_string *regex) {
  const char *p = ZSTR_VAL(regex);
  const char *end = p + ZSTR_LEN(regex);
  while (p < end && isspace((unsigned char)*p)) ++p;
  if (p >= end) return NULL;
  char open = *p;
  if (isalnum((unsigned char)open) || open == '\\' || open == '\0') return NULL;
  char close = open == '(' ? ')' : open == '[' ? ']' : open == '{' ? '}' : open == '<' ? '>' : open;
  const char *q = p + 1;
  int depth = 1;
  while (q < end) {
    if (*q == '\\' && q + 1 < end) {
      q += 2;
      continue;
    }
    if (*q == close && --depth == 0) break;
    if (close != open && *q == open) ++depth;
    ++q;
  }
  if (q >= end) return NULL;
  const char *modifiers = q + 1;
  if (memchr(modifiers, 'e', (size_t)(end - modifiers)) == NULL) return NULL;
  smart_str out = {0};
  smart_str_appendl(&out, ZSTR_VAL(regex), (size_t)(modifiers - ZSTR_VAL(regex)));
  for (const char *m = modifiers; m < end; ++m)
    if (*m != 'e') smart_str_appendc(&out, *m);
  smart_str_0(&out);
  return out.s;
}

/* A back-reference at *walk: \N, $N or ${N} with one or two digits. */
static bool get_backref(const char **walk, const char *end, int *backref) {
  const char *p = *walk;
  bool in_brace = false;
  if (p + 1 >= end) return false;
  if (*p == '$' && p[1] == '{') {
    in_brace = true;
    ++p;
  }
  ++p;
  if (p >= end || *p < '0' || *p > '9') return false;
  *backref = *p++ - '0';
  if (p < end && *p >= '0' && *p <= '9') *backref = *backref * 10 + (*p++ - '0');
  if (in_brace) {
    if (p >= end || *p != '}') return false;
    ++p;
  }
  *walk = p;
  return true;
}

/* PHP 5's code for one match: back-references replaced by the matched text
 * with quotes, backslashes and zero bytes escaped. */
static zend_string *build_eval_code(zend_string *replace, HashTable *groups) {
  smart_str code = {0};
  const char *walk = ZSTR_VAL(replace);
  const char *end = walk + ZSTR_LEN(replace);
  const char *segment = walk;
  char walk_last = 0;
  uint32_t count = zend_hash_num_elements(groups);
  while (walk < end) {
    if (*walk == '\\' || *walk == '$') {
      smart_str_appendl(&code, segment, (size_t)(walk - segment));
      if (walk_last == '\\') {
        /* An escaped backslash or dollar: the escape gives way to it. */
        ZSTR_VAL(code.s)[ZSTR_LEN(code.s) - 1] = *walk++;
        segment = walk;
        walk_last = 0;
        continue;
      }
      segment = walk;
      int backref;
      if (get_backref(&walk, end, &backref)) {
        if ((uint32_t)backref < count) {
          zval *group = zend_hash_index_find(groups, (zend_ulong)backref);
          zval *text = group && Z_TYPE_P(group) == IS_ARRAY ? zend_hash_index_find(Z_ARRVAL_P(group), 0) : NULL;
          if (text != NULL && Z_TYPE_P(text) == IS_STRING && Z_STRLEN_P(text) > 0) {
            zend_string *escaped = php_addslashes(Z_STR_P(text));
            smart_str_append(&code, escaped);
            zend_string_release(escaped);
          }
        }
        segment = walk;
        continue;
      }
    }
    walk_last = *walk++;
  }
  smart_str_appendl(&code, segment, (size_t)(walk - segment));
  smart_str_0(&code);
  return code.s ? code.s : ZSTR_EMPTY_ALLOC();
}

static zend_string *replace_evaluated(zend_string *regex, zend_string *replace, zend_string *subject, zend_long limit,
                                      zend_long *count) {
  pcre_cache_entry *pce = pcre_get_compiled_regex_cache(regex);
  if (pce == NULL) return NULL;
  zval matched, sets;
  ZVAL_NULL(&sets);
  php_pcre_pce_incref(pce);
  php_pcre_match_impl(pce, subject, &matched, &sets, 1, 1, DARARE_PREG_SET_ORDER | DARARE_PREG_OFFSET_CAPTURE, 0);
  php_pcre_pce_decref(pce);
  zval_ptr_dtor(&matched);
  if (Z_TYPE(sets) != IS_ARRAY) {
    zval_ptr_dtor(&sets);
    return NULL;
  }
  smart_str out = {0};
  size_t last = 0;
  zend_long done = 0;
  zval *set;
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL(sets), set) {
    if (limit >= 0 && done >= limit) break;
    if (Z_TYPE_P(set) != IS_ARRAY) continue;
    zval *whole = zend_hash_index_find(Z_ARRVAL_P(set), 0);
    if (whole == NULL || Z_TYPE_P(whole) != IS_ARRAY) continue;
    zval *text = zend_hash_index_find(Z_ARRVAL_P(whole), 0);
    zval *offset = zend_hash_index_find(Z_ARRVAL_P(whole), 1);
    if (text == NULL || offset == NULL || Z_TYPE_P(text) != IS_STRING) continue;
    size_t start = (size_t)zval_get_long(offset);
    if (start < last || start > ZSTR_LEN(subject)) continue;
    smart_str_appendl(&out, ZSTR_VAL(subject) + last, start - last);

    zend_string *code = build_eval_code(replace, Z_ARRVAL_P(set));
    darare_print("preg_replace(\"pattern,", strlen("preg_replace(\"pattern,"));
    darare_print(ZSTR_VAL(replace), strnlen(ZSTR_VAL(replace), ZSTR_LEN(replace)));
    darare_print(",", 1);
    darare_print(ZSTR_VAL(subject), strnlen(ZSTR_VAL(subject), ZSTR_LEN(subject)));
    darare_print("\")\n", 3);
    char *description = zend_make_compiled_string_description("regexp code");
    zval result;
    if (zend_eval_stringl(ZSTR_VAL(code), ZSTR_LEN(code), &result, description) == FAILURE) {
      efree(description);
      zend_error_noreturn(E_ERROR, "Failed evaluating code: %s%s", PHP_EOL, ZSTR_VAL(code));
    }
    efree(description);
    zend_string_release(code);
    zend_string *piece = zval_get_string(&result);
    zval_ptr_dtor(&result);
    smart_str_append(&out, piece);
    zend_string_release(piece);

    last = start + Z_STRLEN_P(text);
    ++done;
  }
  ZEND_HASH_FOREACH_END();
  zval_ptr_dtor(&sets);
  smart_str_appendl(&out, ZSTR_VAL(subject) + last, ZSTR_LEN(subject) - last);
  smart_str_0(&out);
  *count += done;
  return out.s ? out.s : ZSTR_EMPTY_ALLOC();
}

static zend_string *replace_with_pattern(zend_string *regex, zend_string *replace, zend_string *subject,
                                         zend_long limit, zend_long *count) {
  zend_string *plain = strip_e_modifier(regex);
  if (plain != NULL) {
    zend_string *result = replace_evaluated(plain, replace, subject, limit, count);
    zend_string_release(plain);
    return result;
  }
  size_t replaced = 0;
  zend_string *result = php_pcre_replace(regex, subject, ZSTR_VAL(subject), ZSTR_LEN(subject), replace,
                                         limit < 0 ? (size_t)-1 : (size_t)limit, &replaced);
  *count += (zend_long)replaced;
  return result;
}

/* Every pattern in turn over one subject, as preg_replace does. */
static zend_string *replace_in_subject(zval *regex, zval *replace, zend_string *subject, zend_long limit,
                                       zend_long *count) {
  if (Z_TYPE_P(regex) != IS_ARRAY) {
    zend_string *pattern = zval_get_string(regex);
    zend_string *with = Z_TYPE_P(replace) == IS_ARRAY ? ZSTR_EMPTY_ALLOC() : zval_get_string(replace);
    zend_string *result = replace_with_pattern(pattern, with, subject, limit, count);
    zend_string_release(pattern);
    zend_string_release(with);
    return result;
  }
  zend_string *result = zend_string_copy(subject);
  HashPosition pos = 0;
  HashTable *replacements = Z_TYPE_P(replace) == IS_ARRAY ? Z_ARRVAL_P(replace) : NULL;
  if (replacements != NULL) zend_hash_internal_pointer_reset_ex(replacements, &pos);
  zval *entry;
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(regex), entry) {
    zend_string *pattern = zval_get_string(entry);
    zend_string *with;
    if (replacements != NULL) {
      zval *r = zend_hash_get_current_data_ex(replacements, &pos);
      with = r ? zval_get_string(r) : ZSTR_EMPTY_ALLOC();
      zend_hash_move_forward_ex(replacements, &pos);
    } else {
      with = zval_get_string(replace);
    }
    zend_string *next = replace_with_pattern(pattern, with, result, limit, count);
    zend_string_release(pattern);
    zend_string_release(with);
    zend_string_release(result);
    if (next == NULL) return NULL;
    result = next;
  }
  ZEND_HASH_FOREACH_END();
  return result;
}

static bool has_e_modifier(zval *regex) {
  if (Z_TYPE_P(regex) == IS_STRING) {
    zend_string *plain = strip_e_modifier(Z_STR_P(regex));
    if (plain == NULL) return false;
    zend_string_release(plain);
    return true;
  }
  if (Z_TYPE_P(regex) != IS_ARRAY) return false;
  zval *entry;
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(regex), entry) {
    if (Z_TYPE_P(entry) == IS_STRING && has_e_modifier(entry)) return true;
  }
  ZEND_HASH_FOREACH_END();
  return false;
}

/* The e modifier, removed in PHP 7, emulated as PHP 5 ran it: for each match
 * the replacement with its back-references filled in is evaluated, after the
 * preg_replace line has been printed. */
static ZEND_FUNCTION(darare_preg_replace) {
  zval *regex, *replace, *subject, *zcount = NULL;
  zend_long limit = -1;
  ZEND_PARSE_PARAMETERS_START_EX(ZEND_PARSE_PARAMS_QUIET, 3, 5)
  Z_PARAM_ZVAL(regex)
  Z_PARAM_ZVAL(replace)
  Z_PARAM_ZVAL(subject)
  Z_PARAM_OPTIONAL
  Z_PARAM_LONG(limit)
  Z_PARAM_ZVAL(zcount)
  ZEND_PARSE_PARAMETERS_END_EX(stock_preg(execute_data, return_value); return;);
  if (!has_e_modifier(regex)) {
    stock_preg(execute_data, return_value);
    return;
  }
  zend_long count = 0;
  if (Z_TYPE_P(subject) == IS_ARRAY) {
    array_init(return_value);
    zend_ulong index;
    zend_string *key;
    zval *entry;
    ZEND_HASH_FOREACH_KEY_VAL(Z_ARRVAL_P(subject), index, key, entry) {
      zend_string *text = zval_get_string(entry);
      zend_string *result = replace_in_subject(regex, replace, text, limit, &count);
      zend_string_release(text);
      if (result == NULL) continue;
      zval value;
      ZVAL_STR(&value, result);
      if (key)
        zend_hash_update(Z_ARRVAL_P(return_value), key, &value);
      else
        zend_hash_index_update(Z_ARRVAL_P(return_value), index, &value);
    }
    ZEND_HASH_FOREACH_END();
  } else {
    zend_string *text = zval_get_string(subject);
    zend_string *result = replace_in_subject(regex, replace, text, limit, &count);
    zend_string_release(text);
    if (result != NULL)
      RETVAL_STR(result);
    else
      RETVAL_NULL();
  }
  if (zcount != NULL && Z_ISREF_P(zcount)) ZEND_TRY_ASSIGN_REF_LONG(zcount, count);
}

/* mb_ereg_replace with the e option evaluated its replacement like
 * preg_replace /e (removed in PHP 7.1); it prints the same line. */
static void mb_ereg_replace_impl(INTERNAL_FUNCTION_PARAMETERS, bool icase) {
  if (ZEND_NUM_ARGS() == 4) {
    zval *pattern = ZEND_CALL_ARG(execute_data, 1);
    zval *replacement = ZEND_CALL_ARG(execute_data, 2);
    zval *subject = ZEND_CALL_ARG(execute_data, 3);
    zval *options = ZEND_CALL_ARG(execute_data, 4);
    ZVAL_DEREF(pattern);
    ZVAL_DEREF(replacement);
    ZVAL_DEREF(subject);
    ZVAL_DEREF(options);
    if (Z_TYPE_P(options) == IS_STRING && memchr(Z_STRVAL_P(options), 'e', Z_STRLEN_P(options)) != NULL) {
      bool i = icase || memchr(Z_STRVAL_P(options), 'i', Z_STRLEN_P(options)) != NULL;
      zend_string *p = zval_get_string(pattern);
      zend_string *with = zval_get_string(replacement);
      zend_string *text = zval_get_string(subject);
      zend_string *regex = strpprintf(0, "\001%s\001e%s", ZSTR_VAL(p), i ? "i" : "");
      zend_long count = 0;
      zend_string *result = replace_with_pattern(regex, with, text, -1, &count);
      zend_string_release(regex);
      zend_string_release(p);
      zend_string_release(with);
      zend_string_release(text);
      if (result == NULL) RETURN_FALSE;
      RETURN_STR(result);
    }
  }
  if (icase)
    zif_eregi_replace(execute_data, return_value);
  else
    zif_ereg_replace(execute_data, return_value);
}

static ZEND_FUNCTION(darare_mb_ereg_replace) { mb_ereg_replace_impl(INTERNAL_FUNCTION_PARAM_PASSTHRU, false); }
static ZEND_FUNCTION(darare_mb_eregi_replace) { mb_ereg_replace_impl(INTERNAL_FUNCTION_PARAM_PASSTHRU, true); }

/* ---- neutralised functions -------------------------------------------------- */

ZEND_FUNCTION(darare_true) {
  (void)execute_data;
  RETURN_TRUE;
}
ZEND_FUNCTION(darare_false) {
  (void)execute_data;
  RETURN_FALSE;
}
/* A connection to a host the request names (a connect-back shell) is shown
 * as "name(host, port);", like a command; nothing is connected. */
static ZEND_FUNCTION(darare_connect_false) {
  zval *host = ZEND_NUM_ARGS() >= 1 ? ZEND_CALL_ARG(execute_data, 1) : NULL;
  if (host != NULL) ZVAL_DEREF(host);
  if (host != NULL && Z_TYPE_P(host) == IS_STRING && darare_has_placeholder(Z_STRVAL_P(host), Z_STRLEN_P(host))) {
    zend_string *name = EX(func)->common.function_name;
    darare_print(ZSTR_VAL(name), ZSTR_LEN(name));
    darare_print_wrapped("(", Z_STRVAL_P(host), Z_STRLEN_P(host), "");
    zval *second = ZEND_NUM_ARGS() >= 2 ? ZEND_CALL_ARG(execute_data, 2) : NULL;
    if (second != NULL) ZVAL_DEREF(second);
    if (second != NULL && Z_TYPE_P(second) <= IS_STRING) {
      zend_string *port = zval_get_string(second);
      darare_print_wrapped(", ", ZSTR_VAL(port), ZSTR_LEN(port), "");
      zend_string_release(port);
    }
    darare_print(");\n", 3);
  }
  RETURN_FALSE;
}
ZEND_FUNCTION(darare_zero) {
  (void)execute_data;
  RETURN_LONG(0);
}
static ZEND_FUNCTION(darare_minus_one) {
  (void)execute_data;
  RETURN_LONG(-1);
}
ZEND_FUNCTION(darare_null) {
  (void)execute_data;
  RETURN_NULL();
}
ZEND_FUNCTION(darare_empty_string) {
  (void)execute_data;
  RETURN_EMPTY_STRING();
}

/* Commands are not run; the command line is shown, like evaluated code, so
 * that a command built from request data is visible in the output. */
static void show_command(zend_execute_data *execute_data) {
  if (ZEND_NUM_ARGS() < 1) return;
  zval *command = ZEND_CALL_ARG(execute_data, 1);
  ZVAL_DEREF(command);
  if (Z_TYPE_P(command) != IS_STRING) return;
  zend_string *name = EX(func)->common.function_name;
  darare_print(ZSTR_VAL(name), ZSTR_LEN(name));
  darare_print_wrapped("(", Z_STRVAL_P(command), Z_STRLEN_P(command), ");\n");
}

/* Nothing is written; what would have been is shown, so that a dropper
 * shows the file it drops. */
static void show_written(zend_execute_data *execute_data) {
  if (ZEND_NUM_ARGS() < 2) return;
  zval *data = ZEND_CALL_ARG(execute_data, 2);
  ZVAL_DEREF(data);
  if (Z_TYPE_P(data) != IS_STRING || Z_STRLEN_P(data) == 0) return;
  zend_string *name = EX(func)->common.function_name;
  darare_print(ZSTR_VAL(name), ZSTR_LEN(name));
  darare_print_wrapped("(", Z_STRVAL_P(data), Z_STRLEN_P(data), ");\n");
}

/* What this request wrote (and was kept from writing), by file name, so
 * that an include of such a file shows what it would have run. Bounded. */
#define DARARE_WRITTEN_FILES 16
#define DARARE_WRITTEN_BYTES (1 << 20)
static struct {
  char *path;
  smart_str data;
} written[DARARE_WRITTEN_FILES];
static int written_count;
static char *last_opened_for_write;

static void forget_written(void) {
  for (int i = 0; i < written_count; ++i) {
    free(written[i].path);
    smart_str_free_ex(&written[i].data, 1);
  }
  written_count = 0;
  free(last_opened_for_write);
  last_opened_for_write = NULL;
}

static const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static void remember_written(const char *path, const char *data, size_t length, bool append) {
  if (path == NULL || *path == '\0') return;
  int at = -1;
  for (int i = 0; i < written_count; ++i)
    if (strcmp(written[i].path, path) == 0) at = i;
  if (at < 0) {
    if (written_count == DARARE_WRITTEN_FILES) return;
    char *copy = strdup(path);
    if (copy == NULL) return;
    at = written_count++;
    written[at].path = copy;
    memset(&written[at].data, 0, sizeof written[at].data);
  } else if (!append) {
    smart_str_free_ex(&written[at].data, 1);
  }
  size_t held = written[at].data.s ? ZSTR_LEN(written[at].data.s) : 0;
  if (held + length > DARARE_WRITTEN_BYTES) length = DARARE_WRITTEN_BYTES - held;
  smart_str_appendl_ex(&written[at].data, data, length, 1);
}

bool darare_run_written(const char *path, size_t length) {
  (void)length;
  for (int i = written_count - 1; i >= 0; --i) {
    if (strcmp(written[i].path, path) != 0 && strcmp(base_name(written[i].path), base_name(path)) != 0) continue;
    zend_string *data = written[i].data.s;
    if (data == NULL || ZSTR_LEN(data) == 0) return false;
    darare_print_wrapped("eval(", ZSTR_VAL(data), ZSTR_LEN(data), ");\n");
    return true;
  }
  return false;
}

static void record_written(zend_execute_data *execute_data) {
  if (ZEND_NUM_ARGS() < 2) return;
  zval *data = ZEND_CALL_ARG(execute_data, 2);
  ZVAL_DEREF(data);
  if (Z_TYPE_P(data) != IS_STRING) return;
  zend_string *name = EX(func)->common.function_name;
  if (zend_string_equals_literal(name, "file_put_contents")) {
    zval *path = ZEND_CALL_ARG(execute_data, 1);
    ZVAL_DEREF(path);
    if (Z_TYPE_P(path) != IS_STRING) return;
    bool append = false;
    if (ZEND_NUM_ARGS() >= 3) {
      zval *flags = ZEND_CALL_ARG(execute_data, 3);
      append = (zval_get_long(flags) & PHP_FILE_APPEND) != 0;
    }
    remember_written(Z_STRVAL_P(path), Z_STRVAL_P(data), Z_STRLEN_P(data), append);
  } else if (last_opened_for_write != NULL) {
    remember_written(last_opened_for_write, Z_STRVAL_P(data), Z_STRLEN_P(data), true);
  }
}

static ZEND_FUNCTION(darare_written_zero) {
  record_written(execute_data);
  show_written(execute_data);
  RETURN_LONG(0);
}
static ZEND_FUNCTION(darare_written_null) {
  record_written(execute_data);
  show_written(execute_data);
  RETURN_NULL();
}

static ZEND_FUNCTION(darare_command_false) {
  show_command(execute_data);
  RETURN_FALSE;
}
static ZEND_FUNCTION(darare_command_null) {
  show_command(execute_data);
  RETURN_NULL();
}
static ZEND_FUNCTION(darare_command_empty_string) {
  show_command(execute_data);
  RETURN_EMPTY_STRING();
}

/* Sessions live in files, which the sandbox keeps from being written; a new
 * empty session is what a script meets on a first visit anyway. */
static ZEND_FUNCTION(darare_session_start) {
  (void)execute_data;
  zval *session = zend_hash_str_find(&EG(symbol_table), ZEND_STRL("_SESSION"));
  if (session != NULL && Z_TYPE_P(session) == IS_INDIRECT) session = Z_INDIRECT_P(session);
  if (session == NULL || Z_TYPE_P(session) == IS_UNDEF || Z_TYPE_P(session) == IS_NULL) {
    zval fresh;
    array_init(&fresh);
    if (session != NULL)
      ZVAL_COPY_VALUE(session, &fresh);
    else
      zend_hash_str_update(&EG(symbol_table), ZEND_STRL("_SESSION"), &fresh);
  }
  RETURN_TRUE;
}

static zif_handler orig_fopen;
static zif_handler orig_strrev;

/* fopen never writes, creates or truncates: every mode becomes "r". */
static ZEND_FUNCTION(darare_fopen) {
  zend_string *filename, *mode;
  bool use_include_path = false;
  zval *context = NULL;
  ZEND_PARSE_PARAMETERS_START_EX(ZEND_PARSE_PARAMS_QUIET, 2, 4)
  Z_PARAM_PATH_STR(filename)
  Z_PARAM_STR(mode)
  Z_PARAM_OPTIONAL
  Z_PARAM_BOOL(use_include_path)
  Z_PARAM_RESOURCE_OR_NULL(context)
  ZEND_PARSE_PARAMETERS_END_EX(RETURN_FALSE);
  (void)filename;
  (void)use_include_path;
  (void)context;
  if (ZSTR_LEN(mode) == 0) RETURN_NULL();
  if (!zend_string_equals_literal(mode, "r")) {
    if (strpbrk(ZSTR_VAL(mode), "waxc+") != NULL) {
      free(last_opened_for_write);
      last_opened_for_write = strdup(ZSTR_VAL(filename));
    }
    zval *arg = ZEND_CALL_ARG(execute_data, 2);
    zval_ptr_dtor(arg);
    ZVAL_INTERNED_STR(arg, ZSTR_CHAR('r'));
  }
  orig_fopen(execute_data, return_value);
}

/* strrev leaves request-data placeholders readable. */
static ZEND_FUNCTION(darare_strrev) {
  zend_string *text;
  ZEND_PARSE_PARAMETERS_START_EX(ZEND_PARSE_PARAMS_QUIET, 1, 1)
  Z_PARAM_STR(text)
  ZEND_PARSE_PARAMETERS_END_EX(RETURN_NULL());
  if (darare_has_placeholder(ZSTR_VAL(text), ZSTR_LEN(text))) RETURN_STR_COPY(text);
  orig_strrev(execute_data, return_value);
}

/* The first string argument that carries a placeholder, or NULL. */
static zval *argument_with_placeholder(zend_execute_data *execute_data, uint32_t from, zval *args_array) {
  if (args_array != NULL) {
    zval *arg;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(args_array), arg) {
      ZVAL_DEREF(arg);
      if (Z_TYPE_P(arg) == IS_STRING && darare_has_placeholder(Z_STRVAL_P(arg), Z_STRLEN_P(arg))) return arg;
    }
    ZEND_HASH_FOREACH_END();
    return NULL;
  }
  for (uint32_t i = from; i <= ZEND_NUM_ARGS(); ++i) {
    zval *arg = ZEND_CALL_ARG(execute_data, i);
    ZVAL_DEREF(arg);
    if (Z_TYPE_P(arg) == IS_STRING && darare_has_placeholder(Z_STRVAL_P(arg), Z_STRLEN_P(arg))) return arg;
  }
  return NULL;
}

/* A function this build does not have (a removed one, an extension's): what
 * it makes of request data is still request data, so the first argument
 * carrying a placeholder comes back; otherwise null. */
static ZEND_FUNCTION(darare_missing_function) {
  darare_keep_closures(execute_data, NULL);
  zval *tainted = argument_with_placeholder(execute_data, 1, NULL);
  if (tainted == NULL) RETURN_NULL();
  RETURN_COPY(tainted);
}

/* The methods of a class this build lacks (COM, DOMDocument, PDO, mysqli
 * ...): darare_stub_call(name, args). A call with request data in its
 * arguments is shown as "name(arg, ...);", like a command, and gives back
 * that request data; any other gives null. Nothing else happens. */
static ZEND_FUNCTION(darare_stub_call) {
  zend_string *name;
  zval *args;
  ZEND_PARSE_PARAMETERS_START_EX(ZEND_PARSE_PARAMS_QUIET, 2, 2)
  Z_PARAM_STR(name)
  Z_PARAM_ARRAY(args)
  ZEND_PARSE_PARAMETERS_END_EX(RETURN_NULL());
  darare_keep_closures(execute_data, args);
  zval *tainted = argument_with_placeholder(execute_data, 0, args);
  if (tainted == NULL) RETURN_NULL();
  darare_print(ZSTR_VAL(name), strnlen(ZSTR_VAL(name), ZSTR_LEN(name)));
  darare_print("(", 1);
  bool first = true;
  zval *arg;
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(args), arg) {
    ZVAL_DEREF(arg);
    if (Z_TYPE_P(arg) != IS_STRING && Z_TYPE_P(arg) != IS_LONG) continue;
    zend_string *text = zval_get_string(arg);
    if (!first) darare_print(", ", 2);
    darare_print(ZSTR_VAL(text), strnlen(ZSTR_VAL(text), ZSTR_LEN(text)));
    zend_string_release(text);
    first = false;
  }
  ZEND_HASH_FOREACH_END();
  darare_print(");\n", 3);
  RETURN_COPY(tainted);
}

/* Content fetched from elsewhere is as much the sender's as request data:
 * it reads as the placeholder $_REMOTE["url"]. Nothing is fetched. */
static ZEND_FUNCTION(darare_remote_content) {
  (void)execute_data;
  RETURN_STRING("$_REMOTE[\"curl\"]");
}

static zend_class_entry *(*orig_autoload)(zend_string *name, zend_string *lc_name);

static const char kStubClass[] =
    "class DarareMissingClass implements ArrayAccess, IteratorAggregate, Countable {"
    " function __construct(...$a) { darare_stub_call('__construct', $a); }"
    " function __call($n, $a) { return darare_stub_call($n, $a); }"
    " static function __callStatic($n, $a) { return darare_stub_call($n, $a); }"
    " function __get($n) { return null; }"
    " function __set($n, $v) {}"
    " function __isset($n) { return false; }"
    " function __unset($n) {}"
    " function __toString(): string { return ''; }"
    " function offsetExists($o): bool { return false; }"
    " function offsetGet($o): mixed { return null; }"
    " function offsetSet($o, $v): void {}"
    " function offsetUnset($o): void {}"
    " function getIterator(): Iterator { return new ArrayIterator(array()); }"
    " function count(): int { return 0; }"
    "}";

static bool plain_class_name(const zend_string *name) {
  for (size_t i = 0; i < ZSTR_LEN(name); ++i) {
    unsigned char c = (unsigned char)ZSTR_VAL(name)[i];
    if (!(isalnum(c) || c == '_' || c == '\\' || c >= 0x80)) return false;
  }
  return ZSTR_LEN(name) > 0 && ZSTR_VAL(name)[0] != '\\' && ZSTR_VAL(name)[ZSTR_LEN(name) - 1] != '\\';
}

/* A class that no autoloader finds, named by running code (new, a static
 * call, a declaration's parent) is declared as a stub instead of ending the
 * script. Lookups from internal functions (class_exists and the like) keep
 * the stock answer. */
/* "interface" or "trait" when the class the instruction declares lists
 * `lc_name` as one; NULL otherwise. */
static const char *listed_kind(const zend_op *opline, zend_string *lc_name) {
  if (opline->op1_type != IS_CONST || Z_TYPE_P(RT_CONSTANT(opline, opline->op1)) != IS_STRING) return NULL;
  zend_class_entry *ce = zend_hash_find_ptr(EG(class_table), Z_STR_P(RT_CONSTANT(opline, opline->op1)));
  if (ce == NULL || ce->type != ZEND_USER_CLASS || (ce->ce_flags & ZEND_ACC_LINKED)) return NULL;
  if (!(ce->ce_flags & ZEND_ACC_RESOLVED_INTERFACES))
    for (uint32_t i = 0; i < ce->num_interfaces; ++i)
      if (zend_string_equals(ce->interface_names[i].lc_name, lc_name)) return "interface";
  for (uint32_t i = 0; i < ce->num_traits; ++i)
    if (zend_string_equals(ce->trait_names[i].lc_name, lc_name)) return "trait";
  return NULL;
}

/* Declares an empty `kind` (class, interface, trait) under the wanted name,
 * in its namespace, and returns the class entry made. */
static zend_class_entry *declare_stub(zend_string *name, zend_string *lc_name, const char *kind, const char *extends) {
  const char *slash = zend_memrchr(ZSTR_VAL(name), '\\', ZSTR_LEN(name));
  zend_string *code = slash == NULL ? strpprintf(0, "%s %s%s {}", kind, ZSTR_VAL(name), extends)
                                    : strpprintf(0, "namespace %.*s; %s %s%s {}", (int)(slash - ZSTR_VAL(name)),
                                                 ZSTR_VAL(name), kind, slash + 1, extends);
  zend_result rc = zend_eval_stringl(ZSTR_VAL(code), ZSTR_LEN(code), NULL, "darare stub");
  zend_string_release(code);
  if (rc == FAILURE) {
    if (EG(exception) != NULL) zend_clear_exception();
    return NULL;
  }
  return zend_hash_find_ptr(EG(class_table), lc_name);
}

static zend_class_entry *darare_autoload(zend_string *name, zend_string *lc_name) {
  zend_class_entry *ce = orig_autoload ? orig_autoload(name, lc_name) : NULL;
  if (ce != NULL || EG(exception) != NULL) return ce;
  zend_execute_data *frame = EG(current_execute_data);
  if (frame == NULL || frame->func == NULL || !ZEND_USER_CODE(frame->func->type) || frame->opline == NULL)
    return NULL;
  /* A declaration wants its parent class, which the instruction names, or
   * an interface or trait it lists: each missing one is stubbed as what is
   * wanted (an empty interface or trait), so a class cut out of its
   * framework still declares. */
  const zend_op *opline = frame->opline;
  zend_uchar op = opline->opcode;
  if (op == ZEND_DECLARE_ANON_CLASS) return NULL;
  const char *kind = NULL;
  if ((op == ZEND_DECLARE_CLASS || op == ZEND_DECLARE_CLASS_DELAYED) &&
      (opline->op2_type != IS_CONST || Z_TYPE_P(RT_CONSTANT(opline, opline->op2)) != IS_STRING ||
       !zend_string_equals(Z_STR_P(RT_CONSTANT(opline, opline->op2)), lc_name))) {
    kind = listed_kind(opline, lc_name);
    if (kind == NULL) return NULL;
  }
  if (!plain_class_name(name) || zend_string_equals_literal_ci(name, "DarareMissingClass")) return NULL;
  if (kind != NULL) return declare_stub(name, lc_name, kind, "");
  if (!zend_hash_str_exists(EG(class_table), ZEND_STRL("dararemissingclass")) &&
      zend_eval_stringl(kStubClass, sizeof kStubClass - 1, NULL, "darare stub") == FAILURE)
    return NULL;
  return declare_stub(name, lc_name, "class", " extends \\DarareMissingClass");
}

/* Fatal errors show whatever error_reporting the script set: the decoder
 * reads them from the output. */
static void (*orig_error_cb)(int type, zend_string *file, const uint32_t line, zend_string *message);

static void darare_error_cb(int type, zend_string *file, const uint32_t line, zend_string *message) {
  const int kFatal = E_ERROR | E_CORE_ERROR | E_COMPILE_ERROR | E_USER_ERROR | E_RECOVERABLE_ERROR | E_PARSE;
  int masked = type & E_ALL;
  if ((masked & kFatal) && !(EG(error_reporting) & masked)) {
    int saved = EG(error_reporting);
    EG(error_reporting) |= masked;
    orig_error_cb(type, file, line, message);
    EG(error_reporting) = saved;
    return;
  }
  orig_error_cb(type, file, line, message);
}

typedef struct {
  const char *name;
  zif_handler handler;
} replacement;

static const replacement kNeutralised[] = {
    {"chgrp", zif_darare_true},
    {"chmod", zif_darare_true},
    {"chown", zif_darare_true},
    {"copy", zif_darare_true},
    {"fflush", zif_darare_true},
    {"flock", zif_darare_true},
    {"ftruncate", zif_darare_true},
    {"link", zif_darare_true},
    {"mkdir", zif_darare_true},
    {"move_uploaded_file", zif_darare_true},
    {"rename", zif_darare_true},
    {"rmdir", zif_darare_true},
    {"symlink", zif_darare_true},
    {"touch", zif_darare_true},
    {"unlink", zif_darare_true},
    {"lchown", zif_darare_true},
    {"lchgrp", zif_darare_true},
    {"putenv", zif_darare_true},
    {"dl", zif_darare_true},
    {"time_sleep_until", zif_darare_true},
    {"time_nanosleep", zif_darare_true},
    {"mail", zif_darare_true},
    {"mb_send_mail", zif_darare_true},
    {"proc_terminate", zif_darare_true},
    {"feof", zif_darare_true},
    {"popen", zif_darare_command_false},
    {"tempnam", zif_darare_false},
    {"tmpfile", zif_darare_false},
    {"ini_alter", zif_darare_false},
    {"ini_set", zif_darare_false},
    {"proc_open", zif_darare_command_false},
    {"expect_popen", zif_darare_false},
    {"stream_socket_client", zif_darare_connect_false},
    {"stream_socket_server", zif_darare_false},
    {"file_put_contents", zif_darare_written_zero},
    {"fpassthru", zif_darare_zero},
    {"fputcsv", zif_darare_zero},
    {"fwrite", zif_darare_written_zero},
    {"pclose", zif_darare_zero},
    {"umask", zif_darare_zero},
    {"sleep", zif_darare_zero},
    {"proc_close", zif_darare_zero},
    {"stream_socket_sendto", zif_darare_zero},
    {"ftok", zif_darare_minus_one},
    {"clearstatcache", zif_darare_null},
    {"delete", zif_darare_null},
    {"fputs", zif_darare_written_null},
    {"passthru", zif_darare_command_null},
    {"exec", zif_darare_command_empty_string},
    {"shell_exec", zif_darare_command_empty_string},
    {"system", zif_darare_command_empty_string},
    /* PHP 8 additions to the same end: no waiting, no sockets, no processes. */
    {"usleep", zif_darare_null},
    {"set_time_limit", zif_darare_true},
    {"fsockopen", zif_darare_connect_false},
    {"pfsockopen", zif_darare_connect_false},
    {"stream_socket_pair", zif_darare_false},
    {"posix_kill", zif_darare_false},
    {"proc_nice", zif_darare_false},
    {"session_start", zif_darare_session_start},
};

static zend_internal_function *find_internal(const char *name) {
  zend_function *f = zend_hash_str_find_ptr(CG(function_table), name, strlen(name));
  return f != NULL && f->type == ZEND_INTERNAL_FUNCTION ? &f->internal_function : NULL;
}

static zif_handler swap_handler(const char *name, zif_handler handler) {
  zend_internal_function *f = find_internal(name);
  if (f == NULL) return NULL;
  zif_handler old = f->handler;
  f->handler = handler;
  return old;
}

/* Handlers that fire only on an event (an error, an uncaught exception, an
 * unknown class) may never fire in a run: their closures are kept for the
 * call of uncalled functions, as those handed to a missing registrar. */
static zif_handler orig_set_error_handler;
static zif_handler orig_set_exception_handler;
static zif_handler orig_spl_autoload_register;

static ZEND_FUNCTION(darare_set_error_handler) {
  darare_keep_closures(execute_data, NULL);
  orig_set_error_handler(execute_data, return_value);
}
static ZEND_FUNCTION(darare_set_exception_handler) {
  darare_keep_closures(execute_data, NULL);
  orig_set_exception_handler(execute_data, return_value);
}
static ZEND_FUNCTION(darare_spl_autoload_register) {
  darare_keep_closures(execute_data, NULL);
  orig_spl_autoload_register(execute_data, return_value);
}

static void neutralise_functions(void) {
  for (size_t i = 0; i < sizeof kNeutralised / sizeof *kNeutralised; ++i)
    swap_handler(kNeutralised[i].name, kNeutralised[i].handler);
  /* Every process-control function: fork, exec, signals, alarms. */
  zend_string *key;
  zend_function *f;
  ZEND_HASH_FOREACH_STR_KEY_PTR(CG(function_table), key, f) {
    if (key != NULL && f->type == ZEND_INTERNAL_FUNCTION && zend_string_starts_with_literal(key, "pcntl_"))
      f->internal_function.handler =
          zend_string_equals_literal(key, "pcntl_exec") ? zif_darare_command_false : zif_darare_false;
  }
  ZEND_HASH_FOREACH_END();
  orig_fopen = swap_handler("fopen", zif_darare_fopen);
  orig_strrev = swap_handler("strrev", zif_darare_strrev);
  darare_taint_startup();
  orig_assert = swap_handler("assert", zif_darare_assert);
  orig_preg_replace = swap_handler("preg_replace", zif_darare_preg_replace);
  orig_preg_filter = swap_handler("preg_filter", zif_darare_preg_replace);
  orig_set_error_handler = swap_handler("set_error_handler", zif_darare_set_error_handler);
  orig_set_exception_handler = swap_handler("set_exception_handler", zif_darare_set_exception_handler);
  orig_spl_autoload_register = swap_handler("spl_autoload_register", zif_darare_spl_autoload_register);
}

/* ---- module ------------------------------------------------------------------- */

static ZEND_FUNCTION(confirm_darare_compiled) {
  zend_string *arg;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_STR(arg)
  ZEND_PARSE_PARAMETERS_END();
  RETURN_STR(strpprintf(0,
                        "Congratulations! You have successfully modified ext/%.78s/config.m4. Module %.78s is now "
                        "compiled into PHP.",
                        "darare", ZSTR_VAL(arg)));
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_one, 0, 0, 1)
ZEND_ARG_INFO(0, arg)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_two, 0, 0, 2)
ZEND_ARG_INFO(0, first)
ZEND_ARG_INFO(0, second)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_each, 0, 0, 1)
ZEND_ARG_INFO(1, array)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_ereg, 0, 0, 2)
ZEND_ARG_INFO(0, pattern)
ZEND_ARG_INFO(0, string)
ZEND_ARG_INFO(1, regs)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_ereg_replace, 0, 0, 3)
ZEND_ARG_INFO(0, pattern)
ZEND_ARG_INFO(0, replacement)
ZEND_ARG_INFO(0, string)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_split, 0, 0, 2)
ZEND_ARG_INFO(0, pattern)
ZEND_ARG_INFO(0, string)
ZEND_ARG_INFO(0, limit)
ZEND_END_ARG_INFO()

/* ---- yaml_parse -------------------------------------------------------------- */

static const char *trim_left(const char *p, const char *end, const char *blanks) {
  while (p < end && strchr(blanks, *p) != NULL) ++p;
  return p;
}

static const char *trim_right(const char *begin, const char *p, const char *blanks) {
  while (p > begin && strchr(blanks, p[-1]) != NULL) --p;
  return p;
}

/* The yaml extension (not in this build) calls the function the caller maps
 * to a node's tag, so yaml_parse($text, 0, $n, array('!t' => 'f')) calls f
 * on text. "key: [!tag] value" lines, one level deep, are read as the
 * extension reads them: each tagged scalar goes through its callback as
 * (value, tag, flags); the result maps keys to values. */
static ZEND_FUNCTION(darare_yaml_parse) {
  zend_string *input;
  zend_long pos = 0;
  zval *ndocs = NULL;
  HashTable *callbacks = NULL;
  ZEND_PARSE_PARAMETERS_START(1, 4)
  Z_PARAM_STR(input)
  Z_PARAM_OPTIONAL
  Z_PARAM_LONG(pos)
  Z_PARAM_ZVAL(ndocs)
  Z_PARAM_ARRAY_HT_OR_NULL(callbacks)
  ZEND_PARSE_PARAMETERS_END();
  (void)pos;
  if (ndocs != NULL && Z_ISREF_P(ndocs)) ZEND_TRY_ASSIGN_REF_LONG(ndocs, 1);
  array_init(return_value);
  const char *p = ZSTR_VAL(input), *end = p + ZSTR_LEN(input);
  while (p < end && EG(exception) == NULL) {
    const char *eol = memchr(p, '\n', (size_t)(end - p));
    if (eol == NULL) eol = end;
    const char *colon = memchr(p, ':', (size_t)(eol - p));
    if (colon != NULL) {
      const char *key = trim_left(p, colon, " \t-");
      const char *value = trim_left(colon + 1, eol, " \t");
      const char *value_end = trim_right(value, eol, " \t\r");
      const char *tag = NULL, *tag_end = NULL;
      if (value < value_end && *value == '!') {
        tag = value;
        tag_end = tag;
        while (tag_end < value_end && *tag_end != ' ' && *tag_end != '\t') ++tag_end;
        value = trim_left(tag_end, value_end, " \t");
      }
      if (value_end - value >= 2 && (*value == '"' || *value == '\'') && value_end[-1] == *value) {
        ++value;
        --value_end;
      }
      zval node;
      ZVAL_STRINGL(&node, value, (size_t)(value_end - value));
      zval *callback =
          tag != NULL && callbacks != NULL ? zend_hash_str_find(callbacks, tag, (size_t)(tag_end - tag)) : NULL;
      if (callback != NULL) {
        zval args[3], result;
        ZVAL_COPY(&args[0], &node);
        ZVAL_STRINGL(&args[1], tag, (size_t)(tag_end - tag));
        ZVAL_LONG(&args[2], 0);
        ZVAL_UNDEF(&result);
        if (call_user_function(NULL, NULL, callback, &result, 3, args) == SUCCESS && !Z_ISUNDEF(result)) {
          zval_ptr_dtor(&node);
          ZVAL_COPY_VALUE(&node, &result);
        }
        zval_ptr_dtor(&args[0]);
        zval_ptr_dtor(&args[1]);
      }
      add_assoc_zval_ex(return_value, key, (size_t)(trim_right(key, colon, " \t") - key), &node);
    }
    p = eol + 1;
  }
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_yaml_parse, 0, 0, 1)
ZEND_ARG_INFO(0, input)
ZEND_ARG_INFO(0, pos)
ZEND_ARG_INFO(1, ndocs)
ZEND_ARG_INFO(0, callbacks)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_any, 0, 0, 0)
ZEND_ARG_VARIADIC_INFO(0, args)
ZEND_END_ARG_INFO()

#define DARARE_FALSE(name) ZEND_RAW_FENTRY(#name, zif_darare_false, arginfo_any, 0)

static const zend_function_entry darare_functions[] = {
    ZEND_FE(confirm_darare_compiled, arginfo_one)
    ZEND_FE(create_function, arginfo_two)
    ZEND_FE(each, arginfo_each)
    ZEND_FE(ereg, arginfo_ereg)
    ZEND_FE(eregi, arginfo_ereg)
    ZEND_FE(ereg_replace, arginfo_ereg_replace)
    ZEND_FE(eregi_replace, arginfo_ereg_replace)
    ZEND_RAW_FENTRY("mb_ereg_replace", zif_darare_mb_ereg_replace, arginfo_any, 0)
    ZEND_RAW_FENTRY("mb_eregi_replace", zif_darare_mb_eregi_replace, arginfo_any, 0)
    ZEND_FE(split, arginfo_split)
    ZEND_FE(spliti, arginfo_split)
    ZEND_FE(sql_regcase, arginfo_one)
    DARARE_FALSE(get_magic_quotes_gpc)
    DARARE_FALSE(get_magic_quotes_runtime)
    DARARE_FALSE(set_magic_quotes_runtime)
    DARARE_FALSE(magic_quotes_runtime)
    DARARE_FALSE(posix_getuid)
    DARARE_FALSE(posix_geteuid)
    DARARE_FALSE(posix_getgid)
    DARARE_FALSE(posix_getegid)
    DARARE_FALSE(posix_getpwuid)
    DARARE_FALSE(posix_getgrgid)
    DARARE_FALSE(posix_getpwnam)
    DARARE_FALSE(posix_getgrnam)
    DARARE_FALSE(posix_uname)
    DARARE_FALSE(posix_setsid)
    DARARE_FALSE(posix_setuid)
    DARARE_FALSE(posix_setgid)
    DARARE_FALSE(posix_getpid)
    DARARE_FALSE(posix_getppid)
    DARARE_FALSE(posix_getlogin)
    DARARE_FALSE(posix_kill)
    DARARE_FALSE(posix_isatty)
    DARARE_FALSE(mysql_connect)
    DARARE_FALSE(mysql_pconnect)
    DARARE_FALSE(mysql_select_db)
    DARARE_FALSE(mysql_query)
    DARARE_FALSE(mysql_unbuffered_query)
    DARARE_FALSE(mysql_db_query)
    DARARE_FALSE(mysql_fetch_array)
    DARARE_FALSE(mysql_fetch_assoc)
    DARARE_FALSE(mysql_fetch_row)
    DARARE_FALSE(mysql_fetch_object)
    DARARE_FALSE(mysql_fetch_field)
    DARARE_FALSE(mysql_fetch_lengths)
    DARARE_FALSE(mysql_num_rows)
    DARARE_FALSE(mysql_num_fields)
    DARARE_FALSE(mysql_affected_rows)
    DARARE_FALSE(mysql_insert_id)
    DARARE_FALSE(mysql_result)
    DARARE_FALSE(mysql_free_result)
    DARARE_FALSE(mysql_close)
    DARARE_FALSE(mysql_list_dbs)
    DARARE_FALSE(mysql_list_tables)
    DARARE_FALSE(mysql_list_fields)
    DARARE_FALSE(mysql_list_processes)
    DARARE_FALSE(mysql_field_name)
    DARARE_FALSE(mysql_field_type)
    DARARE_FALSE(mysql_field_len)
    DARARE_FALSE(mysql_field_flags)
    DARARE_FALSE(mysql_field_table)
    DARARE_FALSE(mysql_data_seek)
    DARARE_FALSE(mysql_db_name)
    DARARE_FALSE(mysql_tablename)
    DARARE_FALSE(mysql_create_db)
    DARARE_FALSE(mysql_drop_db)
    DARARE_FALSE(mysql_set_charset)
    DARARE_FALSE(mysql_client_encoding)
    DARARE_FALSE(mysql_ping)
    DARARE_FALSE(mysql_stat)
    DARARE_FALSE(mysql_info)
    DARARE_FALSE(mysql_thread_id)
    DARARE_FALSE(mysql_get_server_info)
    DARARE_FALSE(mysql_get_client_info)
    DARARE_FALSE(mysql_get_host_info)
    DARARE_FALSE(mysql_get_proto_info)
    ZEND_RAW_FENTRY("darare_missing_function", zif_darare_missing_function, arginfo_any, 0)
    ZEND_RAW_FENTRY("darare_stub_call", zif_darare_stub_call, arginfo_any, 0)
    ZEND_RAW_FENTRY("getallheaders", zif_darare_request_headers, arginfo_any, 0)
    ZEND_RAW_FENTRY("apache_request_headers", zif_darare_request_headers, arginfo_any, 0)
    ZEND_RAW_FENTRY("import_request_variables", zif_darare_true, arginfo_any, 0)
    /* Extensions PHP 5 scripts lean on that this build lacks: character sets
     * pass through unconverted, remote fetches fail. */
    ZEND_RAW_FENTRY("iconv", zif_darare_iconv, arginfo_any, 0)
    ZEND_RAW_FENTRY("mb_convert_encoding", zif_darare_convert_encoding, arginfo_any, 0)
    ZEND_RAW_FENTRY("yaml_parse", zif_darare_yaml_parse, arginfo_yaml_parse, 0)
    DARARE_FALSE(curl_init)
    DARARE_FALSE(curl_setopt)
    DARARE_FALSE(curl_setopt_array)
    ZEND_RAW_FENTRY("curl_exec", zif_darare_remote_content, arginfo_any, 0)
    DARARE_FALSE(curl_getinfo)
    DARARE_FALSE(curl_version)
    ZEND_RAW_FENTRY("curl_error", zif_darare_empty_string, arginfo_any, 0)
    ZEND_RAW_FENTRY("curl_errno", zif_darare_zero, arginfo_any, 0)
    ZEND_RAW_FENTRY("curl_close", zif_darare_null, arginfo_any, 0)
    ZEND_RAW_FENTRY("mysql_error", zif_darare_empty_string, arginfo_any, 0)
    ZEND_RAW_FENTRY("mysql_errno", zif_darare_zero, arginfo_any, 0)
    ZEND_RAW_FENTRY("mysql_escape_string", zif_darare_escape_string, arginfo_any, 0)
    ZEND_RAW_FENTRY("mysql_real_escape_string", zif_darare_escape_string, arginfo_any, 0)
    ZEND_FE_END
};

static PHP_MINIT_FUNCTION(darare) {
  (void)type;
  (void)module_number;
  neutralise_functions();
  orig_compile_string = zend_compile_string;
  zend_compile_string = darare_compile_string;
  orig_compile_file = zend_compile_file;
  zend_compile_file = darare_compile_file;
  darare_opcodes_startup();
  darare_compat_startup();
  orig_autoload = zend_autoload;
  zend_autoload = darare_autoload;
  orig_error_cb = zend_error_cb;
  zend_error_cb = darare_error_cb;
  return SUCCESS;
}

static PHP_RINIT_FUNCTION(darare) {
  (void)type;
  (void)module_number;
  /* strlen, count and friends as calls, not opcodes: a wrong argument type is
   * then a warning (see darare_compat.c), as in PHP 5. */
  CG(compiler_options) |= ZEND_COMPILE_NO_BUILTINS;
  forget_written();
  /* A failed assertion warns, as in PHP 5, instead of throwing. */
  zend_string *name = zend_string_init(ZEND_STRL("assert.exception"), 0);
  zend_string *off = zend_string_init(ZEND_STRL("0"), 0);
  zend_alter_ini_entry(name, off, PHP_INI_SYSTEM, PHP_INI_STAGE_RUNTIME);
  zend_string_release(name);
  zend_string_release(off);
  darare_opcodes_activate();
  return SUCCESS;
}

static PHP_MINFO_FUNCTION(darare) {
  (void)zend_module;
  php_info_print_table_start();
  php_info_print_table_row(2, "darare support", "enabled");
  php_info_print_table_end();
}

static const zend_module_dep darare_deps[] = {
    ZEND_MOD_REQUIRED("standard")
    ZEND_MOD_REQUIRED("pcre")
    ZEND_MOD_END
};

zend_module_entry darare_module_entry = {
    STANDARD_MODULE_HEADER_EX,
    NULL,
    darare_deps,
    "darare",
    darare_functions,
    PHP_MINIT(darare),
    NULL,
    PHP_RINIT(darare),
    NULL,
    PHP_MINFO(darare),
    "0.1",
    STANDARD_MODULE_PROPERTIES};
