/* Functions that see through request data. A placeholder stands for request
 * data of any value, so a shell's gate on it (a password digest compared
 * with strcmp, a user agent looked up with in_array, a header fetched with
 * getenv) opens, and codecs and digests hand it back unchanged so that the
 * code it reaches still shows what the request sends. */
#include <string.h>
#include <strings.h>

/* php.h first: the other interpreter headers depend on it. */
#include "php.h"
#include "php_globals.h"
#include "zend_exceptions.h"
#include "ext/standard/php_array.h"

#include "php/darare_internal.h"

typedef enum {
  kKeep,       /* codec or digest: a placeholder argument comes back as is */
  kCompare,    /* strcmp and friends: a placeholder is equal (0) */
  kEquals,     /* hash_equals, password_verify: true */
  kFind,       /* in_array, array_search: a placeholder needle is found */
  kKeyExists,  /* array_key_exists on request data: there */
  kGetenv,     /* getenv("HTTP_..."): the header as server data */
  kUploaded,   /* is_uploaded_file, file_exists... on a placeholder: true */
  kShowPath,   /* file access at a path from request data: shown, then stock */
  kShowCopy,   /* copy, move_uploaded_file, rename: shown (files a shell drops) */
  kExists,     /* function_exists, is_callable on a name built from request data */
  kSlice,      /* substr of a placeholder: the placeholder */
  kFirstKey,   /* key() of empty request data: a key the request sent */
  kSearch,     /* strpos, strstr... in a placeholder: a decision, stock unless replayed */
  kSort,       /* sort and friends: PHP 5's loose comparison */
  kStructure,  /* unserialize, json_decode of a placeholder: that request array */
  kSplit,      /* explode of a placeholder: two fields, each the placeholder */
} wrap_kind;

typedef struct {
  const char *name;
  wrap_kind kind;
  uint32_t arg; /* kKeep: the argument that carries the data */
  uint32_t key_arg; /* kKeep: the key, for decryption */
  zend_function *function;
  zif_handler original;
} wrapper;

static wrapper kWrappers[] = {
    {"base64_decode", kKeep, 1, 0, NULL, NULL},
    {"base64_encode", kKeep, 1, 0, NULL, NULL},
    {"gzinflate", kKeep, 1, 0, NULL, NULL},
    {"gzuncompress", kKeep, 1, 0, NULL, NULL},
    {"gzdecode", kKeep, 1, 0, NULL, NULL},
    {"gzdeflate", kKeep, 1, 0, NULL, NULL},
    {"gzcompress", kKeep, 1, 0, NULL, NULL},
    {"gzencode", kKeep, 1, 0, NULL, NULL},
    {"str_rot13", kKeep, 1, 0, NULL, NULL},
    {"hex2bin", kKeep, 1, 0, NULL, NULL},
    {"bin2hex", kKeep, 1, 0, NULL, NULL},
    {"urldecode", kKeep, 1, 0, NULL, NULL},
    {"rawurldecode", kKeep, 1, 0, NULL, NULL},
    {"urlencode", kKeep, 1, 0, NULL, NULL},
    {"rawurlencode", kKeep, 1, 0, NULL, NULL},
    {"convert_uudecode", kKeep, 1, 0, NULL, NULL},
    {"strtolower", kKeep, 1, 0, NULL, NULL},
    {"md5", kKeep, 1, 0, NULL, NULL},
    {"sha1", kKeep, 1, 0, NULL, NULL},
    {"crc32", kKeep, 1, 0, NULL, NULL},
    {"crypt", kKeep, 1, 0, NULL, NULL},
    {"hash", kKeep, 2, 0, NULL, NULL},
    {"hash_hmac", kKeep, 2, 0, NULL, NULL},
    {"strcmp", kCompare, 0, 0, NULL, NULL},
    {"strcasecmp", kCompare, 0, 0, NULL, NULL},
    {"strncmp", kCompare, 0, 0, NULL, NULL},
    {"strncasecmp", kCompare, 0, 0, NULL, NULL},
    {"strnatcmp", kCompare, 0, 0, NULL, NULL},
    {"strnatcasecmp", kCompare, 0, 0, NULL, NULL},
    {"strcoll", kCompare, 0, 0, NULL, NULL},
    {"hash_equals", kEquals, 0, 0, NULL, NULL},
    {"password_verify", kEquals, 0, 0, NULL, NULL},
    {"in_array", kFind, 0, 0, NULL, NULL},
    {"array_search", kFind, 0, 0, NULL, NULL},
    {"array_key_exists", kKeyExists, 0, 0, NULL, NULL},
    {"key_exists", kKeyExists, 0, 0, NULL, NULL},
    {"getenv", kGetenv, 0, 0, NULL, NULL},
    {"is_uploaded_file", kUploaded, 0, 0, NULL, NULL},
    {"file_exists", kUploaded, 0, 0, NULL, NULL},
    {"is_file", kUploaded, 0, 0, NULL, NULL},
    {"is_readable", kUploaded, 0, 0, NULL, NULL},
    {"is_writable", kUploaded, 0, 0, NULL, NULL},
    {"is_writeable", kUploaded, 0, 0, NULL, NULL},
    {"openssl_decrypt", kKeep, 1, 3, NULL, NULL},
    {"sort", kSort, 0, 0, NULL, NULL},
    {"unserialize", kStructure, 0, 0, NULL, NULL},
    {"json_decode", kStructure, 0, 0, NULL, NULL},
    {"rsort", kSort, 0, 0, NULL, NULL},
    {"asort", kSort, 0, 0, NULL, NULL},
    {"arsort", kSort, 0, 0, NULL, NULL},
    {"file_get_contents", kShowPath, 0, 0, NULL, NULL},
    {"file", kShowPath, 0, 0, NULL, NULL},
    {"readfile", kShowPath, 0, 0, NULL, NULL},
    {"fopen", kShowPath, 0, 0, NULL, NULL},
    {"highlight_file", kShowPath, 0, 0, NULL, NULL},
    {"show_source", kShowPath, 0, 0, NULL, NULL},
    {"opendir", kShowPath, 0, 0, NULL, NULL},
    {"scandir", kShowPath, 0, 0, NULL, NULL},
    {"unlink", kShowPath, 0, 0, NULL, NULL},
    {"rmdir", kShowPath, 0, 0, NULL, NULL},
    {"mkdir", kShowPath, 0, 0, NULL, NULL},
    {"chmod", kShowPath, 0, 0, NULL, NULL},
    {"touch", kShowPath, 0, 0, NULL, NULL},
    {"function_exists", kExists, 0, 0, NULL, NULL},
    {"is_callable", kExists, 0, 0, NULL, NULL},
    {"substr", kSlice, 0, 0, NULL, NULL},
    {"key", kFirstKey, 0, 0, NULL, NULL},
    {"strpos", kSearch, 0, 0, NULL, NULL},
    {"stripos", kSearch, 0, 0, NULL, NULL},
    {"strrpos", kSearch, 0, 0, NULL, NULL},
    {"strripos", kSearch, 0, 0, NULL, NULL},
    {"strstr", kSearch, 0, 0, NULL, NULL},
    {"stristr", kSearch, 0, 0, NULL, NULL},
    {"copy", kShowCopy, 0, 0, NULL, NULL},
    {"move_uploaded_file", kShowCopy, 0, 0, NULL, NULL},
    {"rename", kShowCopy, 0, 0, NULL, NULL},
    {"explode", kSplit, 0, 0, NULL, NULL},
};

static zval *string_arg(zend_execute_data *execute_data, uint32_t n) {
  if (ZEND_NUM_ARGS() < n) return NULL;
  zval *arg = ZEND_CALL_ARG(execute_data, n);
  ZVAL_DEREF(arg);
  return Z_TYPE_P(arg) == IS_STRING ? arg : NULL;
}

static bool has_marker(const zval *zv) {
  return zv != NULL && Z_TYPE_P(zv) == IS_STRING && darare_has_marker(Z_STRVAL_P(zv), Z_STRLEN_P(zv));
}

/* Exactly one placeholder, as a read makes it: "$_POST[...]". */
static bool is_placeholder(const zend_string *text) {
  size_t n = ZSTR_LEN(text);
  return n > 4 && ZSTR_VAL(text)[0] == '$' && ZSTR_VAL(text)[n - 1] == ']' &&
         darare_has_marker(ZSTR_VAL(text), n) && memchr(ZSTR_VAL(text) + 1, '$', n - 1) == NULL;
}

/* Two strings of which one is a placeholder and neither is empty: equal, as
 * the loose comparison decides. */
static bool placeholder_pair(zend_execute_data *execute_data) {
  zval *a = string_arg(execute_data, 1);
  zval *b = string_arg(execute_data, 2);
  if (a == NULL || b == NULL || Z_STRLEN_P(a) == 0 || Z_STRLEN_P(b) == 0) return false;
  return has_marker(a) || has_marker(b);
}

/* "name(first);" or "name(first, second);" on a line of its own. */
static void show_call(const wrapper *w, const zval *first, const zval *second) {
  darare_print(w->name, strlen(w->name));
  darare_print_wrapped("(", Z_STRVAL_P(first), Z_STRLEN_P(first), "");
  if (second != NULL) darare_print_wrapped(", ", Z_STRVAL_P(second), Z_STRLEN_P(second), "");
  darare_print(");\n", 3);
}

/* PHP 5's loose comparison: a number against a non-numeric string compares
 * with the string's leading number (0 for "abc"); PHP 8 compares them as
 * strings. Everything else as PHP 8 does. */
static int php5_compare(zval *a, zval *b) {
  ZVAL_DEREF(a);
  ZVAL_DEREF(b);
  bool a_number = Z_TYPE_P(a) == IS_LONG || Z_TYPE_P(a) == IS_DOUBLE;
  bool b_number = Z_TYPE_P(b) == IS_LONG || Z_TYPE_P(b) == IS_DOUBLE;
  if ((a_number && Z_TYPE_P(b) == IS_STRING) || (b_number && Z_TYPE_P(a) == IS_STRING)) {
    double x = zval_get_double(a);
    double y = zval_get_double(b);
    return ZEND_THREEWAY_COMPARE(x, y);
  }
  return zend_compare(a, b);
}

static int php5_bucket_compare(Bucket *a, Bucket *b) { return php5_compare(&a->val, &b->val); }
static int php5_bucket_compare_reverse(Bucket *a, Bucket *b) { return php5_compare(&b->val, &a->val); }

/* Non-strict in_array/array_search as PHP 5 compared. */
static bool php5_find(const wrapper *w, zend_execute_data *execute_data, zval *return_value) {
  if (ZEND_NUM_ARGS() < 2 || ZEND_NUM_ARGS() > 3) return false;
  if (ZEND_NUM_ARGS() == 3 && zend_is_true(ZEND_CALL_ARG(execute_data, 3))) return false;
  zval *needle = ZEND_CALL_ARG(execute_data, 1);
  zval *haystack = ZEND_CALL_ARG(execute_data, 2);
  ZVAL_DEREF(haystack);
  if (Z_TYPE_P(haystack) != IS_ARRAY) return false;
  bool search = !zend_string_equals_literal(w->function->common.function_name, "in_array");
  zend_ulong index;
  zend_string *key;
  zval *entry;
  ZEND_HASH_FOREACH_KEY_VAL(Z_ARRVAL_P(haystack), index, key, entry) {
    if (php5_compare(needle, entry) != 0) continue;
    if (!search) {
      RETVAL_TRUE;
    } else if (key != NULL) {
      RETVAL_STR_COPY(key);
    } else {
      RETVAL_LONG((zend_long)index);
    }
    return true;
  }
  ZEND_HASH_FOREACH_END();
  RETVAL_FALSE;
  return true;
}

/* sort, rsort, asort, arsort with the default flags, PHP 5's comparison. */
static bool php5_sort(const wrapper *w, zend_execute_data *execute_data, zval *return_value) {
  if (ZEND_NUM_ARGS() < 1 || ZEND_NUM_ARGS() > 2) return false;
  if (ZEND_NUM_ARGS() == 2 && zval_get_long(ZEND_CALL_ARG(execute_data, 2)) != PHP_SORT_REGULAR) return false;
  zval *array = ZEND_CALL_ARG(execute_data, 1);
  if (!Z_ISREF_P(array)) return false;
  array = Z_REFVAL_P(array);
  if (Z_TYPE_P(array) != IS_ARRAY) return false;
  const char *name = w->name;
  bool reverse = name[0] == 'r' || (name[0] == 'a' && name[1] == 'r');
  bool keep_keys = name[0] == 'a';
  SEPARATE_ARRAY(array);
  zend_hash_sort(Z_ARRVAL_P(array), reverse ? php5_bucket_compare_reverse : php5_bucket_compare, !keep_keys);
  RETVAL_TRUE;
  return true;
}

/* unserialize of request data lets the sender make an object of any class
 * with any property values: each class of the script with __wakeup or
 * __destruct is made so, its properties request data named after them, and
 * dropped again, as such a request would do. */
static void inject_objects(zend_execute_data *execute_data) {
  zval *data = string_arg(execute_data, 1);
  if (data == NULL || !darare_has_placeholder(Z_STRVAL_P(data), Z_STRLEN_P(data))) return;
  /* Properties read as the placeholder's own kind: "$_GET" of "$_GET[...]". */
  const char *at = strstr(Z_STRVAL_P(data), "$_");
  const char *open = at ? strchr(at, '[') : NULL;
  if (open == NULL) return;
  size_t prefix = (size_t)(open - at);
  int budget = 8;
  zend_string *key;
  zend_class_entry *ce;
  ZEND_HASH_REVERSE_FOREACH_STR_KEY_PTR(EG(class_table), key, ce) {
    if (ce->type != ZEND_USER_CLASS || budget <= 0) break;
    if (key == NULL || ZSTR_LEN(key) == 0 || ZSTR_VAL(key)[0] == '\0' || !(ce->ce_flags & ZEND_ACC_LINKED)) continue;
    if (ce->ce_flags & (ZEND_ACC_INTERFACE | ZEND_ACC_TRAIT | ZEND_ACC_ENUM | ZEND_ACC_EXPLICIT_ABSTRACT_CLASS |
                        ZEND_ACC_IMPLICIT_ABSTRACT_CLASS))
      continue;
    zend_function *wakeup = zend_hash_str_find_ptr(&ce->function_table, ZEND_STRL("__wakeup"));
    if (wakeup == NULL && ce->destructor == NULL) continue;
    --budget;
    zval object;
    if (object_init_ex(&object, ce) != SUCCESS) {
      if (EG(exception) != NULL) zend_clear_exception();
      continue;
    }
    zend_property_info *info;
    zend_string *name;
    ZEND_HASH_FOREACH_STR_KEY_PTR(&ce->properties_info, name, info) {
      if (name == NULL || (info->flags & ZEND_ACC_STATIC)) continue;
      zval value;
      ZVAL_STR(&value, strpprintf(0, "%.*s[\"%s\"]", (int)prefix, at, ZSTR_VAL(name)));
      zend_update_property_ex(ce, Z_OBJ(object), name, &value);
      zval_ptr_dtor(&value);
      if (EG(exception) != NULL) zend_clear_exception();
    }
    ZEND_HASH_FOREACH_END();
    if (wakeup != NULL) {
      zend_call_known_instance_method_with_0_params(wakeup, Z_OBJ(object), NULL);
      if (EG(exception) != NULL) zend_clear_exception();
    }
    zval_ptr_dtor(&object);
    if (EG(exception) != NULL) zend_clear_exception();
  }
  ZEND_HASH_FOREACH_END();
}

/* Returns true when the wrapper has set the result. */
/* A replay that assumes the request sent data: a payload that does not
 * unserialize is taken as the sender's structure (what a script decrypted
 * from request data with its own key comes out garbled here, the key being
 * the sender's secret), so that the checks and calls on its fields meet
 * request data. */
static bool garbled_structure(const wrapper *w, zend_execute_data *execute_data, zval *data, zval *return_value) {
  if (!darare_seeded() || Z_STRLEN_P(data) == 0 ||
      !zend_string_equals_literal(w->function->common.function_name, "unserialize"))
    return false;
  w->original(execute_data, return_value);
  if (Z_TYPE_P(return_value) != IS_FALSE || zend_string_equals_literal(Z_STR_P(data), "b:0;")) return true;
  zval *array = zend_hash_str_find(&EG(symbol_table), ZEND_STRL("_POST"));
  if (array == NULL) return true;
  if (Z_TYPE_P(array) == IS_INDIRECT) array = Z_INDIRECT_P(array);
  ZVAL_DEREF(array);
  if (Z_TYPE_P(array) != IS_ARRAY || darare_request_kind(Z_ARRVAL_P(array)) < 0) return true;
  RETVAL_COPY(array);
  return true;
}

static bool wrapped(const wrapper *w, zend_execute_data *execute_data, zval *return_value) {
  switch (w->kind) {
    case kKeep: {
      zval *data = string_arg(execute_data, w->arg);
      if (data != NULL && darare_has_placeholder(Z_STRVAL_P(data), Z_STRLEN_P(data))) {
        RETVAL_STR_COPY(Z_STR_P(data));
        return true;
      }
      /* Decrypted with a key from the request: what comes out is the
       * sender's choice. */
      zval *key = w->key_arg ? string_arg(execute_data, w->key_arg) : NULL;
      if (key == NULL || !darare_has_placeholder(Z_STRVAL_P(key), Z_STRLEN_P(key))) return false;
      RETVAL_STR_COPY(Z_STR_P(key));
      return true;
    }
    case kCompare:
      if (!placeholder_pair(execute_data) || darare_flipped()) return false;
      RETVAL_LONG(0);
      return true;
    case kEquals:
      if (!placeholder_pair(execute_data) || darare_flipped()) return false;
      RETVAL_TRUE;
      return true;
    case kSort:
      return php5_sort(w, execute_data, return_value);
    case kStructure: {
      if (zend_string_equals_literal(w->function->common.function_name, "unserialize")) inject_objects(execute_data);
      /* Structured data the request sent: its elements are request data
       * too, read through the array of the first placeholder's kind. */
      zval *data = string_arg(execute_data, 1);
      if (data != NULL && !darare_has_placeholder(Z_STRVAL_P(data), Z_STRLEN_P(data)))
        return garbled_structure(w, execute_data, data, return_value);
      if (data == NULL) return false;
      static const char *const kArrays[] = {"_POST", "_GET", "_COOKIE", "_REQUEST", "_SERVER"};
      const char *at = strstr(Z_STRVAL_P(data), "$_");
      for (size_t i = 0; at != NULL && i < sizeof kArrays / sizeof *kArrays; ++i) {
        size_t n = strlen(kArrays[i]);
        if (strncmp(at + 1, kArrays[i], n) != 0 || at[1 + n] != '[') continue;
        zval *array = zend_hash_str_find(&EG(symbol_table), kArrays[i], n);
        if (array == NULL) return false;
        ZVAL_DEREF(array);
        if (Z_TYPE_P(array) == IS_INDIRECT) array = Z_INDIRECT_P(array);
        if (Z_TYPE_P(array) != IS_ARRAY || darare_request_kind(Z_ARRVAL_P(array)) < 0) return false;
        RETVAL_COPY(array);
        return true;
      }
      return false;
    }
    case kFind: {
      zval *needle = string_arg(execute_data, 1);
      if (!has_marker(needle) || Z_STRLEN_P(needle) == 0 || ZEND_NUM_ARGS() < 2)
        return php5_find(w, execute_data, return_value);
      zval *haystack = ZEND_CALL_ARG(execute_data, 2);
      ZVAL_DEREF(haystack);
      if (Z_TYPE_P(haystack) != IS_ARRAY || zend_hash_num_elements(Z_ARRVAL_P(haystack)) == 0)
        return php5_find(w, execute_data, return_value);
      if (darare_flipped()) return php5_find(w, execute_data, return_value);
      if (zend_string_equals_literal(w->function->common.function_name, "in_array")) {
        RETVAL_TRUE;
      } else {
        /* The first key: where a placeholder matches any element. */
        HashPosition first = 0;
        zend_hash_internal_pointer_reset_ex(Z_ARRVAL_P(haystack), &first);
        zend_hash_get_current_key_zval_ex(Z_ARRVAL_P(haystack), return_value, &first);
      }
      return true;
    }
    case kKeyExists: {
      if (ZEND_NUM_ARGS() < 2) return false;
      zval *key = ZEND_CALL_ARG(execute_data, 1);
      zval *array = ZEND_CALL_ARG(execute_data, 2);
      ZVAL_DEREF(key);
      ZVAL_DEREF(array);
      if (Z_TYPE_P(array) != IS_ARRAY || darare_request_kind(Z_ARRVAL_P(array)) < 0 || darare_flipped()) return false;
      darare_request_fill(Z_ARRVAL_P(array), key);
      RETVAL_TRUE;
      return true;
    }
    case kGetenv: {
      zval *name = string_arg(execute_data, 1);
      if (name == NULL || Z_STRLEN_P(name) <= 5 || strncmp(Z_STRVAL_P(name), "HTTP_", 5) != 0) return false;
      RETVAL_STR(strpprintf(0, "$_SERVER[\"%s\"]", Z_STRVAL_P(name)));
      return true;
    }
    case kUploaded:
      if (!has_marker(string_arg(execute_data, 1))) return false;
      RETVAL_TRUE;
      return true;
    case kExists:
      /* Whatever function the request names: the call then shows it. */
      if (!has_marker(string_arg(execute_data, 1)) || darare_flipped()) return false;
      RETVAL_TRUE;
      return true;
    case kSlice: {
      /* Part of request data is request data: substr(md5($_POST['p']), 20)
       * meets its hash as md5 of it does. */
      zval *text = string_arg(execute_data, 1);
      if (text == NULL || !is_placeholder(Z_STR_P(text))) return false;
      RETVAL_STR_COPY(Z_STR_P(text));
      return true;
    }
    case kSearch: {
      /* Whether request data holds some text is open: not found, as the
       * stock function says, unless a replay takes the other way (found
       * after its first byte). */
      zval *haystack = string_arg(execute_data, 1);
      zval *needle = string_arg(execute_data, 2);
      if (!has_marker(haystack) || needle == NULL || Z_STRLEN_P(needle) == 0 || has_marker(needle)) return false;
      if (!darare_flipped()) return false;
      size_t n = strlen(w->name);
      if (strcmp(w->name + n - 3, "str") == 0) /* strstr, stristr */
        RETVAL_STR_COPY(Z_STR_P(haystack));
      else
        RETVAL_LONG(1);
      return true;
    }
    case kSplit: {
      /* Request data holds whatever fields the sender put in it: at least
       * the two a "func|code" or "key,data" message needs. */
      zval *delimiter = string_arg(execute_data, 1);
      zval *text = string_arg(execute_data, 2);
      if (delimiter == NULL || Z_STRLEN_P(delimiter) == 0 || text == NULL || !is_placeholder(Z_STR_P(text)) ||
          ZEND_NUM_ARGS() > 2)
        return false;
      array_init(return_value);
      add_next_index_str(return_value, zend_string_copy(Z_STR_P(text)));
      add_next_index_str(return_value, zend_string_copy(Z_STR_P(text)));
      return true;
    }
    case kFirstKey: {
      if (ZEND_NUM_ARGS() < 1) return false;
      zval *array = ZEND_CALL_ARG(execute_data, 1);
      ZVAL_DEREF(array);
      if (Z_TYPE_P(array) != IS_ARRAY || zend_hash_num_elements(Z_ARRVAL_P(array)) != 0) return false;
      static const char *const kNames[] = {"_POST", "_GET", "_COOKIE", "_SERVER", "_REQUEST", "_FILES", "_SESSION"};
      int kind = darare_request_kind(Z_ARRVAL_P(array));
      if (kind < 0) return false;
      RETVAL_STR(strpprintf(0, "$%s[0]", kNames[kind]));
      return true;
    }
    case kShowPath: {
      zval *path = string_arg(execute_data, 1);
      if (has_marker(path)) show_call(w, path, NULL);
      /* Content from elsewhere is the sender's: its placeholder, fetched
       * from nowhere. */
      if (path != NULL && (strncasecmp(Z_STRVAL_P(path), "http://", 7) == 0 ||
                           strncasecmp(Z_STRVAL_P(path), "https://", 8) == 0 ||
                           strncasecmp(Z_STRVAL_P(path), "ftp://", 6) == 0) &&
          (zend_string_equals_literal(w->function->common.function_name, "file_get_contents") ||
           zend_string_equals_literal(w->function->common.function_name, "file"))) {
        zend_string *text = strpprintf(0, "$_REMOTE[\"%s\"]", Z_STRVAL_P(path));
        if (zend_string_equals_literal(w->function->common.function_name, "file")) {
          array_init(return_value);
          add_next_index_str(return_value, text);
        } else {
          RETVAL_STR(text);
        }
        return true;
      }
      /* The request body is request data too. */
      if (path != NULL && zend_string_equals_literal(Z_STR_P(path), "php://input") &&
          zend_string_equals_literal(w->function->common.function_name, "file_get_contents")) {
        RETVAL_STRING("$_POST[\"php://input\"]");
        return true;
      }
      return false;
    }
    case kShowCopy: {
      zval *from = string_arg(execute_data, 1);
      zval *to = string_arg(execute_data, 2);
      if (from != NULL && to != NULL) show_call(w, from, to);
      return false;
    }
  }
  return false;
}

static ZEND_FUNCTION(darare_taint) {
  const wrapper *w = NULL;
  for (size_t i = 0; i < sizeof kWrappers / sizeof *kWrappers; ++i)
    if (kWrappers[i].function == EX(func)) w = &kWrappers[i];
  if (w == NULL) return;
  if (!wrapped(w, execute_data, return_value)) w->original(execute_data, return_value);
}

void darare_taint_startup(void) {
  for (size_t i = 0; i < sizeof kWrappers / sizeof *kWrappers; ++i) {
    zend_function *f = zend_hash_str_find_ptr(CG(function_table), kWrappers[i].name, strlen(kWrappers[i].name));
    if (f == NULL || f->type != ZEND_INTERNAL_FUNCTION) continue;
    kWrappers[i].function = f;
    kWrappers[i].original = f->internal_function.handler;
    f->internal_function.handler = zif_darare_taint;
  }
}

/* Request headers are server data: getallheaders()["User-Agent"] reads as
 * the server placeholder for that name. */
ZEND_FUNCTION(darare_request_headers) {
  zval *server = &PG(http_globals)[TRACK_VARS_SERVER];
  (void)execute_data;
  if (Z_TYPE_P(server) != IS_ARRAY) RETURN_EMPTY_ARRAY();
  RETURN_COPY(server);
}
