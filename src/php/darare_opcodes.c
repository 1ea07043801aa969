/* Opcode handlers of the decoding module. Each looks at the instruction about
 * to run, may change its operands, and then lets the stock handler run
 * (ZEND_USER_OPCODE_DISPATCH), or finishes the instruction itself. */
#include <string.h>

/* php.h first: the other interpreter headers depend on it. */
#include "php.h"
#include "SAPI.h"
#include "php_globals.h"
#include "php_variables.h"
#include "zend_closures.h"
#include "zend_exceptions.h"

#include "php/darare_internal.h"
#include "php/darare_replay.h"
#include "php/php_native.h"

/* The request-data arrays: post, get, cookie, server, the request array that
 * PHP builds from get and post, the uploaded files, and the session (what
 * earlier requests stored). */
enum { kPost, kGet, kCookie, kServer, kRequest, kFiles, kSession, kKinds };

static const int kTrackVars[kKinds] = {TRACK_VARS_POST, TRACK_VARS_GET, TRACK_VARS_COOKIE, TRACK_VARS_SERVER,
                                       -1,              TRACK_VARS_FILES, -1};
static const char *const kNames[kKinds] = {"_POST", "_GET", "_COOKIE", "_SERVER", "_REQUEST", "_FILES", "_SESSION"};
static zend_string *names[kKinds];

static zval *deref_operand(zval *zv) {
  if (Z_TYPE_P(zv) == IS_INDIRECT) zv = Z_INDIRECT_P(zv);
  if (Z_ISREF_P(zv)) zv = Z_REFVAL_P(zv);
  return zv;
}

static zval *op1_zval(zend_execute_data *execute_data, const zend_op *opline) {
  switch (opline->op1_type) {
    case IS_CONST:
      return RT_CONSTANT(opline, opline->op1);
    case IS_TMP_VAR:
    case IS_VAR:
    case IS_CV:
      return EX_VAR(opline->op1.var);
  }
  return NULL;
}

static zval *op2_zval(zend_execute_data *execute_data, const zend_op *opline) {
  switch (opline->op2_type) {
    case IS_CONST:
      return RT_CONSTANT(opline, opline->op2);
    case IS_TMP_VAR:
    case IS_VAR:
    case IS_CV:
      return EX_VAR(opline->op2.var);
  }
  return NULL;
}

/* By storage, not by name: the tracking entries and whatever array the
 * superglobal holds now (the two separate when a script writes to one). */
int darare_request_kind(const HashTable *ht) {
  /* The shared empty array ($_POST = array(), or any other empty literal)
   * is nobody's request data, and must never be written. */
  if (GC_FLAGS(ht) & IS_ARRAY_IMMUTABLE) return -1;
  for (int kind = 0; kind < kKinds; ++kind) {
    if (kTrackVars[kind] < 0) continue;
    zval *tracked = &PG(http_globals)[kTrackVars[kind]];
    if (Z_TYPE_P(tracked) == IS_ARRAY && Z_ARRVAL_P(tracked) == ht) return kind;
  }
  for (int kind = 0; kind < kKinds; ++kind) {
    zval *global = zend_hash_find_known_hash(&EG(symbol_table), names[kind]);
    if (global == NULL) continue;
    global = deref_operand(global);
    if (Z_TYPE_P(global) == IS_ARRAY && Z_ARRVAL_P(global) == ht) return kind;
  }
  return -1;
}

/* A key as the array lookup would use it. */
typedef struct dim_key {
  bool is_string;
  zend_string *str; /* string keys, borrowed */
  zend_ulong index;
} dim_key;
static zend_string *placeholder(int kind, const dim_key *key);
static void store(HashTable *ht, const dim_key *key, zend_string *text);
static bool present(HashTable *ht, const dim_key *key);

/* ---- replays ---------------------------------------------------------------------- */

static int flip_at;
static int decisions;
static int seeded;
static int touches;

void darare_set_flip(int decision) { flip_at = decision; }
void darare_set_seeded(int on) { seeded = on; }
bool darare_seeded(void) { return seeded != 0; }
int darare_decisions(void) { return decisions; }
int darare_request_touches(void) { return touches; }

bool darare_flipped(void) {
  ++decisions;
  return decisions == flip_at || (flip_at < 0 && decisions <= -(long)flip_at);
}

static int uncalled;
static int call_uncalled;
/* Wall-clock milliseconds each function nobody called may run; after this
 * many ran out the rest are left (a parser's methods loop on arguments
 * that are no input they know). */
enum { kUncalledSliceMs = 25, kUncalledSlicesOver = 3 };
static int slices_over;
/* Closures handed to a registrar that never calls them, kept (with a
 * reference) for the call of uncalled functions of this request. */
enum { kKeptClosures = 16 };
static zend_object *kept_closures[kKeptClosures];
static int kept_count;
/* The first run kept none but met one that could show something. */
static bool kept_would_show;

void darare_opcodes_activate(void) {
  uncalled = 0;
  /* Closures kept by a run that ended in a fatal error went with its
   * objects. */
  kept_count = 0;
  kept_would_show = false;
  decisions = 0;
  touches = 0;
  /* A replay may take a path the first run did not; it gets one second. The
   * first run gets two, so that a script that loops still answers with what
   * it printed inside the caller's three seconds. */
  zend_set_timeout(flip_at != 0 || seeded || call_uncalled ? 1 : 2, false);
  /* Placeholders are written into these arrays, so none may be the shared
   * immutable empty array. */
  for (int kind = 0; kind < kKinds; ++kind) {
    if (kTrackVars[kind] < 0) continue;
    zval *tracked = &PG(http_globals)[kTrackVars[kind]];
    if (Z_TYPE_P(tracked) == IS_ARRAY && !(GC_FLAGS(Z_ARRVAL_P(tracked)) & IS_ARRAY_IMMUTABLE)) continue;
    zval fresh;
    array_init(&fresh);
    if (Z_TYPE_P(tracked) == IS_ARRAY) zend_hash_copy(Z_ARRVAL(fresh), Z_ARRVAL_P(tracked), zval_add_ref);
    zval_ptr_dtor(tracked);
    ZVAL_COPY_VALUE(tracked, &fresh);
    zval *global = zend_hash_find_known_hash(&EG(symbol_table), names[kind]);
    if (global != NULL) {
      global = deref_operand(global);
      zval_ptr_dtor(global);
      ZVAL_COPY(global, tracked);
    }
  }
  /* A web request has these server entries; scripts that walk $_SERVER or
   * copy it whole meet them as request data. */
  static const char *const kRequestEntries[] = {
      "REQUEST_METHOD", "REQUEST_URI",  "QUERY_STRING",    "SCRIPT_NAME",   "PHP_SELF",        "DOCUMENT_ROOT",
      "SERVER_NAME",    "SERVER_ADDR",  "SERVER_PORT",     "SERVER_SOFTWARE", "REMOTE_ADDR",   "REMOTE_PORT",
      "HTTP_HOST",      "HTTP_USER_AGENT", "HTTP_ACCEPT",  "HTTP_ACCEPT_LANGUAGE", "HTTP_COOKIE", "HTTP_REFERER"};
  zval *server = &PG(http_globals)[TRACK_VARS_SERVER];
  if (Z_TYPE_P(server) == IS_ARRAY) {
    for (size_t i = 0; i < sizeof kRequestEntries / sizeof *kRequestEntries; ++i) {
      zend_string *name = zend_string_init(kRequestEntries[i], strlen(kRequestEntries[i]), 0);
      dim_key key = {.is_string = true, .str = name};
      if (!present(Z_ARRVAL_P(server), &key)) store(Z_ARRVAL_P(server), &key, placeholder(kServer, &key));
      zend_string_release(name);
    }
  }
  if (seeded) {
    for (int kind = 0; kind < kKinds; ++kind) {
      if (kind == kServer || kind == kFiles || kind == kSession) continue;
      zval *global = zend_hash_find_known_hash(&EG(symbol_table), names[kind]);
      if (global == NULL) continue;
      global = deref_operand(global);
      if (Z_TYPE_P(global) != IS_ARRAY || darare_request_kind(Z_ARRVAL_P(global)) != kind ||
          zend_hash_num_elements(Z_ARRVAL_P(global)) != 0)
        continue;
      dim_key key = {.is_string = false, .index = 0};
      store(Z_ARRVAL_P(global), &key, placeholder(kind, &key));
    }
  }
  /* PHP 4's long names, still read by PHP 5 era shells: the same arrays. */
  static const char *const kLongNames[kKinds] = {"HTTP_POST_VARS",   "HTTP_GET_VARS", "HTTP_COOKIE_VARS",
                                                 "HTTP_SERVER_VARS", NULL,            "HTTP_POST_FILES", NULL};
  for (int kind = 0; kind < kKinds; ++kind) {
    if (kLongNames[kind] == NULL) continue;
    zval *tracked = &PG(http_globals)[kTrackVars[kind]];
    if (Z_TYPE_P(tracked) != IS_ARRAY) continue;
    Z_TRY_ADDREF_P(tracked);
    zend_hash_str_update(&EG(symbol_table), kLongNames[kind], strlen(kLongNames[kind]), tracked);
  }
}

static void free_operand(zend_uchar type, zval *zv) {
  if (type & (IS_TMP_VAR | IS_VAR)) zval_ptr_dtor_nogc(zv);
}

/* The key as the array lookup would use it; false for key types that only
 * get the stock warning. */
static bool normalise_key(zval *dim, dim_key *key) {
  if (dim == NULL) return false;
  ZVAL_DEREF(dim);
  switch (Z_TYPE_P(dim)) {
    case IS_STRING:
      key->is_string = true;
      key->str = Z_STR_P(dim);
      return true;
    case IS_UNDEF:
    case IS_NULL:
      key->is_string = true;
      key->str = ZSTR_EMPTY_ALLOC();
      return true;
    case IS_LONG:
      key->is_string = false;
      key->index = (zend_ulong)Z_LVAL_P(dim);
      return true;
    case IS_DOUBLE:
      key->is_string = false;
      key->index = (zend_ulong)zend_dval_to_lval(Z_DVAL_P(dim));
      return true;
    case IS_FALSE:
      key->is_string = false;
      key->index = 0;
      return true;
    case IS_TRUE:
      key->is_string = false;
      key->index = 1;
      return true;
    case IS_RESOURCE:
      key->is_string = false;
      key->index = (zend_ulong)Z_RES_HANDLE_P(dim);
      return true;
  }
  return false;
}

static const char *const kPrefixes[kKinds] = {"$_POST[",    "$_GET[",   "$_COOKIE[",  "$_SERVER[",
                                              "$_REQUEST[", "$_FILES[", "$_SESSION["};

static zend_string *placeholder(int kind, const dim_key *key) {
  if (key->is_string) return strpprintf(0, "%s\"%s\"]", kPrefixes[kind], ZSTR_VAL(key->str));
  return strpprintf(0, "%s" ZEND_LONG_FMT "]", kPrefixes[kind], (zend_long)key->index);
}

static zend_string *undefined_text(const dim_key *key) {
  if (key->is_string) return strpprintf(0, "Undefined [%s]", ZSTR_VAL(key->str));
  return strpprintf(0, "Undefined [" ZEND_LONG_FMT "]", (zend_long)key->index);
}

static void store(HashTable *ht, const dim_key *key, zend_string *text) {
  zval value;
  ZVAL_STR(&value, text);
  if (key->is_string)
    zend_symtable_update(ht, key->str, &value);
  else
    zend_hash_index_update(ht, key->index, &value);
}

static bool present(HashTable *ht, const dim_key *key) {
  if (key->is_string) return zend_symtable_find(ht, key->str) != NULL;
  return zend_hash_index_find(ht, key->index) != NULL;
}

/* An uploaded file as PHP describes it, names spelt as their access: an
 * upload that arrived whole (error 0, one byte), so that upload handlers go
 * on to show where the file would go. */
static void store_upload(HashTable *ht, const dim_key *key) {
  zend_string *base = placeholder(kFiles, key);
  zval upload;
  array_init(&upload);
  static const char *const kTexts[] = {"name", "full_path", "type", "tmp_name"};
  for (size_t i = 0; i < sizeof kTexts / sizeof *kTexts; ++i)
    add_assoc_str(&upload, kTexts[i], strpprintf(0, "%s[\"%s\"]", ZSTR_VAL(base), kTexts[i]));
  add_assoc_long(&upload, "error", 0);
  add_assoc_long(&upload, "size", 1);
  zend_string_release(base);
  if (key->is_string)
    zend_symtable_update(ht, key->str, &upload);
  else
    zend_hash_index_update(ht, key->index, &upload);
}

/* A request-data element is there, holding its placeholder (or, for an
 * upload, its description, kept once made). */
static void fill_request(HashTable *ht, int kind, const dim_key *key) {
  /* Server entries alone (every application reads some) ask for no replay. */
  if (kind != kServer) ++touches;
  if (kind == kFiles) {
    if (!present(ht, key)) store_upload(ht, key);
    return;
  }
  /* A session holds what earlier requests left: what this script stored
   * reads back, anything else is theirs. */
  if (kind == kSession) {
    if (!present(ht, key)) store(ht, key, placeholder(kind, key));
    return;
  }
  store(ht, key, placeholder(kind, key));
}

bool darare_request_fill(HashTable *ht, zval *key_zv) {
  int kind = darare_request_kind(ht);
  dim_key key;
  if (kind < 0 || !normalise_key(key_zv, &key)) return false;
  fill_request(ht, kind, &key);
  return true;
}

/* Reading: a request-data element is its own access expression; a missing
 * element of any other array is a marker text that stays in the array. */
static void prepare_read(zval *slot, zval *dim, bool may_change_slot) {
  zval *container = deref_operand(slot);
  if (Z_TYPE_P(container) != IS_ARRAY) return;
  dim_key key;
  if (!normalise_key(dim, &key)) return;
  HashTable *ht = Z_ARRVAL_P(container);
  int kind = darare_request_kind(ht);
  if (kind >= 0) {
    fill_request(ht, kind, &key);
    return;
  }
  if (present(ht, &key) || !may_change_slot) return;
  SEPARATE_ARRAY(container);
  store(Z_ARRVAL_P(container), &key, undefined_text(&key));
}

/* PHP 5 read a non-numeric string offset as offset 0 with a warning; PHP 8
 * throws, which ends the script (a missing key's marker text met by a nested
 * read is such a string). */
static bool read_string_offset(zend_execute_data *execute_data, const zend_op *opline, zval *container, zval *dim) {
  zval *text = deref_operand(container);
  if (Z_TYPE_P(text) != IS_STRING || dim == NULL) return false;
  zval *key = deref_operand(dim);
  if (Z_TYPE_P(key) != IS_STRING || is_numeric_string(Z_STRVAL_P(key), Z_STRLEN_P(key), NULL, NULL, true) != 0)
    return false;
  zend_error(E_WARNING, "Illegal string offset '%s'", Z_STRVAL_P(key));
  if (EG(exception) != NULL) return false;
  zval *result = EX_VAR(opline->result.var);
  if (Z_STRLEN_P(text) > 0)
    ZVAL_INTERNED_STR(result, ZSTR_CHAR((zend_uchar)Z_STRVAL_P(text)[0]));
  else
    ZVAL_EMPTY_STRING(result);
  free_operand(opline->op2_type, dim);
  free_operand(opline->op1_type, container);
  EX(opline) = opline + 1;
  return true;
}

static int fetch_dim_read(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  zval *container = op1_zval(execute_data, opline);
  if (container == NULL || opline->op2_type == IS_UNUSED) return ZEND_USER_OPCODE_DISPATCH;
  zval *dim = op2_zval(execute_data, opline);
  prepare_read(container, dim, opline->op1_type != IS_CONST);
  if ((opline->opcode == ZEND_FETCH_DIM_R || opline->opcode == ZEND_FETCH_DIM_FUNC_ARG) &&
      read_string_offset(execute_data, opline, container, dim))
    return ZEND_USER_OPCODE_CONTINUE;
  return ZEND_USER_OPCODE_DISPATCH;
}

/* Writing through a missing key is left to PHP 8: there a string in the way
 * of a nested write is a fatal error, where PHP 5 only warned. */
static int fetch_dim_write(zend_execute_data *execute_data);

static int fetch_dim_func_arg(zend_execute_data *execute_data) {
  if (ZEND_CALL_INFO(EX(call)) & ZEND_CALL_SEND_ARG_BY_REF) return fetch_dim_write(execute_data);
  return fetch_dim_read(execute_data);
}

/* Binding by reference ($a = &$_POST['x'], also into an object property)
 * and by-reference arguments reach request data through a write fetch: the
 * element holds its placeholder first, as a read would have made it. */
static bool binds_reference(const zend_op *next) {
  switch (next->opcode) {
    case ZEND_ASSIGN_REF:
    case ZEND_ASSIGN_OBJ_REF:
    case ZEND_ASSIGN_STATIC_PROP_REF:
    case ZEND_SEND_REF:
    case ZEND_SEND_FUNC_ARG:
    case ZEND_MAKE_REF:
    case ZEND_INIT_ARRAY:
    case ZEND_ADD_ARRAY_ELEMENT:
      return true;
  }
  return false;
}

static int fetch_dim_write(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  /* PHP 5 turned an empty string written through an offset into an array
   * ($s = ""; $s[0]++); PHP 8 throws on what this fetch would do to it. */
  if (opline->op1_type == IS_CV) {
    zval *text = deref_operand(EX_VAR(opline->op1.var));
    if (Z_TYPE_P(text) == IS_STRING && Z_STRLEN_P(text) == 0) {
      zval_ptr_dtor(text);
      array_init(text);
    }
  }
  if (!(opline->op1_type & (IS_VAR | IS_CV)) || opline->op2_type == IS_UNUSED) return ZEND_USER_OPCODE_DISPATCH;
  /* A nested write ($_SESSION['a']['b'] = 1) makes its array as PHP does. */
  if (!binds_reference(opline + 1)) return ZEND_USER_OPCODE_DISPATCH;
  zval *container = deref_operand(EX_VAR(opline->op1.var));
  if (Z_TYPE_P(container) != IS_ARRAY) return ZEND_USER_OPCODE_DISPATCH;
  int kind = darare_request_kind(Z_ARRVAL_P(container));
  dim_key key;
  if (kind < 0 || !normalise_key(op2_zval(execute_data, opline), &key)) return ZEND_USER_OPCODE_DISPATCH;
  if (!present(Z_ARRVAL_P(container), &key)) fill_request(Z_ARRVAL_P(container), kind, &key);
  return ZEND_USER_OPCODE_DISPATCH;
}

/* A character written into request data ($d[$i] = $d[$i] ^ $k[$i]: a
 * cipher with the script's own key) leaves request data: the placeholder
 * stands for whatever the sender chose, so the write is skipped and the
 * text stays the placeholder the code after it can show. */
static int assign_dim(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  if (opline->op1_type != IS_CV || opline->op2_type == IS_UNUSED) return ZEND_USER_OPCODE_DISPATCH;
  zval *text = deref_operand(EX_VAR(opline->op1.var));
  /* Exactly one placeholder, as a read makes it; not code that names
   * request data. */
  if (Z_TYPE_P(text) != IS_STRING) return ZEND_USER_OPCODE_DISPATCH;
  const char *t = Z_STRVAL_P(text);
  size_t n = Z_STRLEN_P(text);
  if (n < 5 || t[0] != '$' || t[n - 1] != ']' || memchr(t + 1, '$', n - 1) != NULL ||
      !darare_has_placeholder(t, n))
    return ZEND_USER_OPCODE_DISPATCH;
  const zend_op *data = opline + 1;
  zval *value = data->op1_type == IS_CONST ? RT_CONSTANT(data, data->op1) : EX_VAR(data->op1.var);
  if (data->op1_type == IS_CV && Z_TYPE_P(value) == IS_UNDEF) return ZEND_USER_OPCODE_DISPATCH;
  if (opline->result_type != IS_UNUSED) ZVAL_COPY_DEREF(EX_VAR(opline->result.var), value);
  free_operand(opline->op2_type, op2_zval(execute_data, opline));
  free_operand(data->op1_type, value);
  EX(opline) = opline + 2;
  return ZEND_USER_OPCODE_CONTINUE;
}

/* A value where a function takes a reference (f($GLOBALS), f(g()) of a
 * function declared further down) went in as a copy with a notice in PHP 5
 * and 7; PHP 8 throws. The copy goes in as a reference of its own. */
static int send_value_by_ref(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  zend_execute_data *call = EX(call);
  if (call == NULL || opline->op2_type == IS_CONST || !ARG_MUST_BE_SENT_BY_REF(call->func, opline->op2.num))
    return ZEND_USER_OPCODE_DISPATCH;
  zend_error(E_NOTICE, "Only variables should be passed by reference");
  if (EG(exception) != NULL) return ZEND_USER_OPCODE_DISPATCH;
  zval *value = op1_zval(execute_data, opline);
  zval *arg = ZEND_CALL_VAR(call, opline->result.var);
  ZVAL_COPY_DEREF(arg, value);
  ZVAL_MAKE_REF(arg);
  free_operand(opline->op1_type, value);
  EX(opline) = opline + 1;
  return ZEND_USER_OPCODE_CONTINUE;
}

/* isset/empty on a request-data element named directly: the element counts
 * as present, holding its placeholder. The key may also come from a
 * variable ($_POST[$password]): request data is there whatever its name. */
static int isset_dim(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  /* A variable holding request data ($HTTP_POST_VARS, $p = $_POST) counts
   * as well: the test is on the storage. */
  if (!(opline->op1_type & (IS_TMP_VAR | IS_VAR | IS_CV))) return ZEND_USER_OPCODE_DISPATCH;
  zval *container = deref_operand(EX_VAR(opline->op1.var));
  if (Z_TYPE_P(container) != IS_ARRAY) return ZEND_USER_OPCODE_DISPATCH;
  int kind = darare_request_kind(Z_ARRVAL_P(container));
  if (kind < 0) return ZEND_USER_OPCODE_DISPATCH;
  zval *dim = op2_zval(execute_data, opline);
  if (dim == NULL) return ZEND_USER_OPCODE_DISPATCH;
  dim = deref_operand(dim);
  if (Z_TYPE_P(dim) != IS_STRING && Z_TYPE_P(dim) != IS_LONG) return ZEND_USER_OPCODE_DISPATCH;
  if (darare_flipped()) return ZEND_USER_OPCODE_DISPATCH;
  zend_string *text = zval_get_string(dim);
  dim_key key = {.is_string = true, .str = text};
  fill_request(Z_ARRVAL_P(container), kind, &key);
  zend_string_release(text);
  return ZEND_USER_OPCODE_DISPATCH;
}

/* ---- loose comparison -------------------------------------------------------- */

/* Finishes a comparison with `result`, honouring a fused conditional jump. */
static int finish_comparison(zend_execute_data *execute_data, const zend_op *opline, bool result) {
  if (opline->result_type == (IS_SMART_BRANCH_JMPZ | IS_TMP_VAR)) {
    EX(opline) = result ? opline + 2 : OP_JMP_ADDR(opline + 1, (opline + 1)->op2);
  } else if (opline->result_type == (IS_SMART_BRANCH_JMPNZ | IS_TMP_VAR)) {
    EX(opline) = result ? OP_JMP_ADDR(opline + 1, (opline + 1)->op2) : opline + 2;
  } else {
    ZVAL_BOOL(EX_VAR(opline->result.var), result);
    EX(opline) = opline + 1;
  }
  return ZEND_USER_OPCODE_CONTINUE;
}

static bool to_string_in_place(zval *zv) {
  if (Z_TYPE_P(zv) == IS_STRING) return true;
  /* An object without __toString would throw where PHP 5 compared; it keeps
   * the stock comparison. */
  if (Z_TYPE_P(zv) == IS_OBJECT || Z_TYPE_P(zv) == IS_UNDEF) return false;
  return try_convert_to_string(zv);
}

static bool string_has_marker(const zval *zv) {
  return Z_TYPE_P(zv) == IS_STRING && darare_has_marker(Z_STRVAL_P(zv), Z_STRLEN_P(zv));
}

/* With a string on either side the other side becomes a string too; a
 * placeholder on either side ends the comparison: equal (== and case), not
 * different, not smaller. Forcing < true would make a loop bounded by request
 * data run forever. Against an empty value the placeholder is what it
 * stands for, present request data: different, so that guards like
 * if ($_POST['cmd'] != '') pass. */
static int loose_compare(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  zval *op1 = op1_zval(execute_data, opline);
  zval *op2 = op2_zval(execute_data, opline);
  if (op1 == NULL || op2 == NULL) return ZEND_USER_OPCODE_DISPATCH;
  zval *v1 = deref_operand(op1);
  zval *v2 = deref_operand(op2);
  if (Z_TYPE_P(v1) != IS_STRING && Z_TYPE_P(v2) != IS_STRING) return ZEND_USER_OPCODE_DISPATCH;
  if (!to_string_in_place(v1) || !to_string_in_place(v2)) return ZEND_USER_OPCODE_DISPATCH;
  if (EG(exception) != NULL) return ZEND_USER_OPCODE_DISPATCH;
  if (!string_has_marker(v1) && !string_has_marker(v2)) return ZEND_USER_OPCODE_DISPATCH;
  bool against_empty = Z_STRLEN_P(v1) == 0 || Z_STRLEN_P(v2) == 0;
  bool result;
  switch (opline->opcode) {
    case ZEND_IS_EQUAL:
    case ZEND_CASE:
      result = !against_empty;
      break;
    case ZEND_IS_NOT_EQUAL:
      result = against_empty;
      break;
    default:
      result = false;
  }
  if (darare_flipped()) result = !result;
  /* CASE keeps the switch subject for the next case. */
  if (opline->opcode != ZEND_CASE) free_operand(opline->op1_type, op1);
  free_operand(opline->op2_type, op2);
  return finish_comparison(execute_data, opline, result);
}

/* A placeholder is request data of any value, so against a non-empty string
 * it is identical as well: === and !== gates (password hashes, user agents)
 * open as == ones do. Other types keep the stock result. */
static int strict_compare(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  zval *op1 = op1_zval(execute_data, opline);
  zval *op2 = op2_zval(execute_data, opline);
  if (op1 == NULL || op2 == NULL) return ZEND_USER_OPCODE_DISPATCH;
  zval *v1 = deref_operand(op1);
  zval *v2 = deref_operand(op2);
  if (Z_TYPE_P(v1) != IS_STRING || Z_TYPE_P(v2) != IS_STRING) return ZEND_USER_OPCODE_DISPATCH;
  if (!string_has_marker(v1) && !string_has_marker(v2)) return ZEND_USER_OPCODE_DISPATCH;
  bool identical = Z_STRLEN_P(v1) != 0 && Z_STRLEN_P(v2) != 0;
  bool result = opline->opcode == ZEND_IS_IDENTICAL ? identical : !identical;
  if (darare_flipped()) result = !result;
  free_operand(opline->op1_type, op1);
  free_operand(opline->op2_type, op2);
  return finish_comparison(execute_data, opline, result);
}

/* A placeholder subject skips the jump table and goes through the case chain,
 * where the first case matches it. */
static int switch_string(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  zval *subject = op1_zval(execute_data, opline);
  if (subject == NULL || !string_has_marker(deref_operand(subject))) return ZEND_USER_OPCODE_DISPATCH;
  if (darare_flipped()) return ZEND_USER_OPCODE_DISPATCH;
  EX(opline) = opline + 1;
  return ZEND_USER_OPCODE_CONTINUE;
}

/* ---- arithmetic ---------------------------------------------------------------- */

static bool non_numeric(const zval *zv) {
  return Z_TYPE_P(zv) == IS_STRING &&
         is_numeric_string(Z_STRVAL_P(zv), Z_STRLEN_P(zv), NULL, NULL, true) == 0;
}

/* PHP 5 arithmetic where PHP 8 would throw: non-numeric strings count as 0
 * (with a warning), division by zero gives false (with a warning). Writes
 * `result` and returns true, or returns false where PHP 8's own handling
 * stands (nothing written). */
static bool php5_arithmetic(zend_uchar opcode, zval *v1, zval *v2, zval *result) {
  bool divides = opcode == ZEND_DIV || opcode == ZEND_MOD;
  bool strings = non_numeric(v1) || non_numeric(v2);
  if (!strings && !(divides && (Z_TYPE_P(v2) == IS_LONG || Z_TYPE_P(v2) == IS_DOUBLE || Z_TYPE_P(v2) == IS_STRING ||
                                Z_TYPE_P(v2) == IS_NULL || Z_TYPE_P(v2) == IS_FALSE)))
    return false;
  zval a, b;
  ZVAL_COPY(&a, v1);
  ZVAL_COPY(&b, v2);
  if (strings) {
    zend_error(E_WARNING, "A non-numeric value encountered");
    if (EG(exception) != NULL) {
      zval_ptr_dtor(&a);
      zval_ptr_dtor(&b);
      return false;
    }
    if (non_numeric(&a)) {
      zval_ptr_dtor(&a);
      ZVAL_LONG(&a, 0);
    }
    if (non_numeric(&b)) {
      zval_ptr_dtor(&b);
      ZVAL_LONG(&b, 0);
    }
  }
  if (divides && zval_get_double(&b) == 0.0 && Z_TYPE(b) != IS_ARRAY && Z_TYPE(b) != IS_OBJECT) {
    zend_error(E_WARNING, "Division by zero");
    ZVAL_FALSE(result);
  } else if (Z_TYPE(a) == IS_ARRAY || Z_TYPE(b) == IS_ARRAY || Z_TYPE(a) == IS_OBJECT || Z_TYPE(b) == IS_OBJECT) {
    zval_ptr_dtor(&a);
    zval_ptr_dtor(&b);
    return false;
  } else {
    ZVAL_UNDEF(result);
    switch (opcode) {
      case ZEND_ADD: add_function(result, &a, &b); break;
      case ZEND_SUB: sub_function(result, &a, &b); break;
      case ZEND_MUL: mul_function(result, &a, &b); break;
      case ZEND_DIV: div_function(result, &a, &b); break;
      case ZEND_MOD: mod_function(result, &a, &b); break;
      default: pow_function(result, &a, &b); break;
    }
  }
  zval_ptr_dtor(&a);
  zval_ptr_dtor(&b);
  return true;
}

/* PHP 5 took a non-numeric string as 0 in arithmetic, with a warning, and a
 * division by zero as false with a warning; PHP 8 throws, which would end the
 * script before its payload. */
static int arithmetic(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  zval *op1 = op1_zval(execute_data, opline);
  zval *op2 = op2_zval(execute_data, opline);
  if (op1 == NULL || op2 == NULL) return ZEND_USER_OPCODE_DISPATCH;
  zval *v1 = deref_operand(op1);
  zval *v2 = deref_operand(op2);
  if (Z_TYPE_P(v1) == IS_UNDEF || Z_TYPE_P(v2) == IS_UNDEF) return ZEND_USER_OPCODE_DISPATCH;
  /* $_GET + $_POST: the union of request data is request data (the left
   * array's, whose elements win); against an empty array as well. */
  if (opline->opcode == ZEND_ADD && Z_TYPE_P(v1) == IS_ARRAY && Z_TYPE_P(v2) == IS_ARRAY) {
    int k1 = darare_request_kind(Z_ARRVAL_P(v1));
    int k2 = darare_request_kind(Z_ARRVAL_P(v2));
    zval *kept = NULL;
    if (k1 >= 0 && (k2 >= 0 || zend_hash_num_elements(Z_ARRVAL_P(v2)) == 0)) kept = v1;
    else if (k2 >= 0 && zend_hash_num_elements(Z_ARRVAL_P(v1)) == 0) kept = v2;
    if (kept == NULL) return ZEND_USER_OPCODE_DISPATCH;
    ZVAL_COPY(EX_VAR(opline->result.var), kept);
    free_operand(opline->op1_type, op1);
    free_operand(opline->op2_type, op2);
    EX(opline) = opline + 1;
    return ZEND_USER_OPCODE_CONTINUE;
  }
  zval *result = EX_VAR(opline->result.var);
  if (!php5_arithmetic(opline->opcode, v1, v2, result)) return ZEND_USER_OPCODE_DISPATCH;
  free_operand(opline->op1_type, op1);
  free_operand(opline->op2_type, op2);
  EX(opline) = opline + 1;
  return ZEND_USER_OPCODE_CONTINUE;
}

/* The same for $x += ..., $x /= ... on a plain variable. */
static int compound_assign(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  if (opline->op1_type != IS_CV) return ZEND_USER_OPCODE_DISPATCH;
  const zend_uchar op = (zend_uchar)opline->extended_value;
  if (!(op >= ZEND_ADD && op <= ZEND_MOD) && op != ZEND_POW) return ZEND_USER_OPCODE_DISPATCH;
  zval *target = EX_VAR(opline->op1.var);
  zval *op2 = op2_zval(execute_data, opline);
  if (op2 == NULL) return ZEND_USER_OPCODE_DISPATCH;
  if (Z_ISREF_P(target) && ZEND_REF_HAS_TYPE_SOURCES(Z_REF_P(target))) return ZEND_USER_OPCODE_DISPATCH;
  zval *value = deref_operand(op2);
  if (Z_TYPE_P(value) == IS_UNDEF) return ZEND_USER_OPCODE_DISPATCH;
  /* A total never set ($sum += $s) starts as null, as PHP does. */
  if (Z_TYPE_P(target) == IS_UNDEF) {
    if (!non_numeric(value)) return ZEND_USER_OPCODE_DISPATCH;
    zend_string *name = EX(func)->op_array.vars[EX_VAR_TO_NUM(opline->op1.var)];
    zend_error(E_WARNING, "Undefined variable $%s", ZSTR_VAL(name));
    if (EG(exception) != NULL) return ZEND_USER_OPCODE_DISPATCH;
    ZVAL_NULL(target);
  }
  zval *var = deref_operand(target);
  zval computed;
  if (!php5_arithmetic(op, var, value, &computed)) return ZEND_USER_OPCODE_DISPATCH;
  zval_ptr_dtor(var);
  ZVAL_COPY_VALUE(var, &computed);
  if (opline->result_type != IS_UNUSED) ZVAL_COPY(EX_VAR(opline->result.var), var);
  free_operand(opline->op2_type, op2);
  EX(opline) = opline + 1;
  return ZEND_USER_OPCODE_CONTINUE;
}

/* ---- foreach ---------------------------------------------------------------------- */

/* Walking request data counts as reading it (a replay may give it elements). */
static int foreach_reset(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  zval *subject = op1_zval(execute_data, opline);
  if (subject != NULL) {
    subject = deref_operand(subject);
    if (Z_TYPE_P(subject) == IS_ARRAY && darare_request_kind(Z_ARRVAL_P(subject)) >= 0) ++touches;
  }
  return ZEND_USER_OPCODE_DISPATCH;
}

/* A request array named whole ($_POST as an argument, isset($_POST)). */
static int fetch_global(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  if (opline->op1_type == IS_CONST) {
    zval *name = RT_CONSTANT(opline, opline->op1);
    if (Z_TYPE_P(name) == IS_STRING)
      for (int kind = 0; kind < kKinds; ++kind)
        if (kind != kSession && kind != kServer && zend_string_equals(Z_STR_P(name), names[kind])) ++touches;
  }
  return ZEND_USER_OPCODE_DISPATCH;
}

/* ---- include ------------------------------------------------------------------ */

/* Including a file named by request data shows the include, like a command:
 * "include($_GET["page"]);". Evaluation has its own hook. */
static int finish_include(zend_execute_data *execute_data, const zend_op *opline, zval *operand, bool result) {
  if (opline->result_type != IS_UNUSED) ZVAL_BOOL(EX_VAR(opline->result.var), result);
  free_operand(opline->op1_type, operand);
  EX(opline) = opline + 1;
  return ZEND_USER_OPCODE_CONTINUE;
}

static int include_or_eval(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  if (opline->extended_value == ZEND_EVAL) return ZEND_USER_OPCODE_DISPATCH;
  zval *operand = op1_zval(execute_data, opline);
  if (operand == NULL) return ZEND_USER_OPCODE_DISPATCH;
  zval *path = deref_operand(operand);
  if (Z_TYPE_P(path) != IS_STRING) return ZEND_USER_OPCODE_DISPATCH;
  /* A file this request wrote (and was kept from writing) would run what
   * was written: shown as evaluated code. */
  if (darare_run_written(Z_STRVAL_P(path), Z_STRLEN_P(path))) return finish_include(execute_data, opline, operand, true);
  /* A required file that is not there warns as an include does instead of
   * ending the script. */
  bool required = opline->extended_value == ZEND_REQUIRE || opline->extended_value == ZEND_REQUIRE_ONCE;
  bool marked = string_has_marker(path);
  if (marked) {
    const char *kind = opline->extended_value == ZEND_INCLUDE        ? "include("
                       : opline->extended_value == ZEND_INCLUDE_ONCE ? "include_once("
                       : opline->extended_value == ZEND_REQUIRE      ? "require("
                                                                     : "require_once(";
    darare_print_wrapped(kind, Z_STRVAL_P(path), Z_STRLEN_P(path), ");\n");
  }
  if (required && strstr(Z_STRVAL_P(path), "://") == NULL) {
    zend_string *resolved = zend_resolve_path(Z_STR_P(path));
    if (resolved == NULL) {
      zend_error(E_WARNING, "require(%s): Failed to open stream: No such file or directory", Z_STRVAL_P(path));
      if (EG(exception) != NULL) return ZEND_USER_OPCODE_DISPATCH;
      return finish_include(execute_data, opline, operand, false);
    }
    zend_string_release(resolved);
  }
  return ZEND_USER_OPCODE_DISPATCH;
}

/* ---- dynamic calls ------------------------------------------------------------ */

static bool function_exists(zend_string *name) {
  const char *text = ZSTR_VAL(name);
  size_t length = ZSTR_LEN(name);
  if (length > 0 && text[0] == '\\') {
    ++text;
    --length;
  }
  zend_string *lower = zend_string_tolower(zend_string_init(text, length, 0));
  bool found = zend_hash_find(EG(function_table), lower) != NULL;
  zend_string_release(lower);
  return found;
}

/* A call of a function that does not exist (declared further on under a
 * condition, or from an extension this build lacks) warns and gives what
 * darare_missing_function gives instead of ending the script before what
 * follows it. */
static zend_function *missing_function;

static int push_missing(zend_execute_data *execute_data, const zend_op *opline);

static int call_missing(zend_execute_data *execute_data, const zend_op *opline, const char *name) {
  zend_error(E_WARNING, "Call to undefined function %s()", name);
  if (EG(exception) != NULL) return ZEND_USER_OPCODE_DISPATCH;
  return push_missing(execute_data, opline);
}

static int push_missing(zend_execute_data *execute_data, const zend_op *opline) {
  zend_execute_data *call =
      zend_vm_stack_push_call_frame(ZEND_CALL_NESTED_FUNCTION, missing_function, opline->extended_value, NULL);
  call->prev_execute_data = EX(call);
  EX(call) = call;
  EX(opline) = opline + 1;
  return ZEND_USER_OPCODE_CONTINUE;
}

/* A call through a run-time name that spells request data shows that name;
 * a name that is no function goes on as a literal one does. */
static int dynamic_call(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  zval *operand = op2_zval(execute_data, opline);
  if (operand == NULL) return ZEND_USER_OPCODE_DISPATCH;
  zval *name = deref_operand(operand);
  /* false, null or a number where a function name should be (a function
   * that failed before): nothing is called, as for an unknown name. */
  if (Z_TYPE_P(name) <= IS_DOUBLE || (Z_TYPE_P(name) == IS_STRING && Z_STRLEN_P(name) == 0)) {
    if (missing_function == NULL) return ZEND_USER_OPCODE_DISPATCH;
    int rc = call_missing(execute_data, opline, "");
    if (rc == ZEND_USER_OPCODE_CONTINUE) free_operand(opline->op2_type, operand);
    return rc;
  }
  if (Z_TYPE_P(name) != IS_STRING || memchr(Z_STRVAL_P(name), ':', Z_STRLEN_P(name)) != NULL)
    return ZEND_USER_OPCODE_DISPATCH;
  if (function_exists(Z_STR_P(name))) return ZEND_USER_OPCODE_DISPATCH;
  if (darare_has_request_word(Z_STRVAL_P(name), Z_STRLEN_P(name)))
    darare_print_wrapped("$", Z_STRVAL_P(name), Z_STRLEN_P(name), "()\n");
  if (missing_function == NULL) return ZEND_USER_OPCODE_DISPATCH;
  zend_string *text = zend_string_copy(Z_STR_P(name));
  int rc = call_missing(execute_data, opline, ZSTR_VAL(text));
  if (rc == ZEND_USER_OPCODE_CONTINUE) free_operand(opline->op2_type, operand);
  zend_string_release(text);
  return rc;
}

/* A method called on null or false (an object that never came to be: a
 * connection to a database that is not there, a failed constructor) warns
 * and goes on as a missing function does, where PHP ends the script. */
static int method_call(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  if (opline->op1_type == IS_UNUSED || missing_function == NULL) return ZEND_USER_OPCODE_DISPATCH;
  zval *operand = op1_zval(execute_data, opline);
  zval *method = op2_zval(execute_data, opline);
  if (operand == NULL || method == NULL) return ZEND_USER_OPCODE_DISPATCH;
  zval *object = deref_operand(operand);
  zval *name = deref_operand(method);
  /* A variable never set (the $wpdb of an application the script was cut
   * out of) is null too. */
  if ((Z_TYPE_P(object) != IS_NULL && Z_TYPE_P(object) != IS_FALSE && Z_TYPE_P(object) != IS_UNDEF) ||
      Z_TYPE_P(name) != IS_STRING)
    return ZEND_USER_OPCODE_DISPATCH;
  zend_error(E_WARNING, "Call to a member function %s() on %s", Z_STRVAL_P(name),
             Z_TYPE_P(object) == IS_FALSE ? "bool" : "null");
  if (EG(exception) != NULL) return ZEND_USER_OPCODE_DISPATCH;
  int rc = push_missing(execute_data, opline);
  if (rc == ZEND_USER_OPCODE_CONTINUE) {
    free_operand(opline->op1_type, operand);
    free_operand(opline->op2_type, method);
  }
  return rc;
}

static int static_call(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  zval *names = RT_CONSTANT(opline, opline->op2);
  if (zend_hash_find(EG(function_table), Z_STR_P(names + 1)) != NULL) return ZEND_USER_OPCODE_DISPATCH;
  if (opline->opcode == ZEND_INIT_NS_FCALL_BY_NAME && zend_hash_find(EG(function_table), Z_STR_P(names + 2)) != NULL)
    return ZEND_USER_OPCODE_DISPATCH;
  if (missing_function == NULL) return ZEND_USER_OPCODE_DISPATCH;
  return call_missing(execute_data, opline, Z_STRVAL_P(names));
}

/* ---- PHP 5 leniency --------------------------------------------------------- */

/* An undefined constant is its own name as a string (PHP 5), not an Error. */
static int fetch_constant(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  zval *name = RT_CONSTANT(opline, opline->op2);
  if (zend_hash_find(EG(zend_constants), Z_STR_P(name + 1)) != NULL) return ZEND_USER_OPCODE_DISPATCH;
  if ((opline->op1.num & IS_CONSTANT_UNQUALIFIED_IN_NAMESPACE) &&
      zend_hash_find(EG(zend_constants), Z_STR_P(name + 2)) != NULL)
    return ZEND_USER_OPCODE_DISPATCH;
  const char *text = Z_STRVAL_P(name);
  const char *slash = zend_memrchr(text, '\\', Z_STRLEN_P(name));
  const char *short_name = slash ? slash + 1 : text;
  size_t short_length = Z_STRLEN_P(name) - (size_t)(short_name - text);
  zend_error(E_NOTICE, "Use of undefined constant %s - assumed '%s'", short_name, short_name);
  if (EG(exception) != NULL) return ZEND_USER_OPCODE_DISPATCH;
  ZVAL_STRINGL(EX_VAR(opline->result.var), short_name, short_length);
  EX(opline) = opline + 1;
  return ZEND_USER_OPCODE_CONTINUE;
}

/* A missing argument of a user function is null with a warning (PHP 5), not
 * an ArgumentCountError. */
static int receive_argument(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  if (opline->op1.num <= EX_NUM_ARGS()) return ZEND_USER_OPCODE_DISPATCH;
  zend_function *func = EX(func);
  zend_error(E_WARNING, "Missing argument %u for %s%s%s()", opline->op1.num,
             func->common.scope ? ZSTR_VAL(func->common.scope->name) : "", func->common.scope ? "::" : "",
             func->common.function_name ? ZSTR_VAL(func->common.function_name) : "{closure}");
  if (EG(exception) != NULL) return ZEND_USER_OPCODE_DISPATCH;
  ZVAL_NULL(EX_VAR(opline->result.var));
  EX(opline) = opline + 1;
  return ZEND_USER_OPCODE_CONTINUE;
}

static void showing_calls_startup(void);

void darare_opcodes_startup(void) {
  showing_calls_startup();
  for (int kind = 0; kind < kKinds; ++kind) names[kind] = zend_string_init_interned(kNames[kind], strlen(kNames[kind]), 1);
  zend_set_user_opcode_handler(ZEND_FETCH_DIM_R, fetch_dim_read);
  zend_set_user_opcode_handler(ZEND_FETCH_DIM_IS, fetch_dim_read);
  zend_set_user_opcode_handler(ZEND_FETCH_LIST_R, fetch_dim_read);
  zend_set_user_opcode_handler(ZEND_FETCH_DIM_FUNC_ARG, fetch_dim_func_arg);
  zend_set_user_opcode_handler(ZEND_FETCH_DIM_W, fetch_dim_write);
  zend_set_user_opcode_handler(ZEND_FETCH_DIM_RW, fetch_dim_write);
  zend_set_user_opcode_handler(ZEND_ISSET_ISEMPTY_DIM_OBJ, isset_dim);
  zend_set_user_opcode_handler(ZEND_ASSIGN_DIM, assign_dim);
  zend_set_user_opcode_handler(ZEND_SEND_VAL_EX, send_value_by_ref);
  zend_set_user_opcode_handler(ZEND_IS_EQUAL, loose_compare);
  zend_set_user_opcode_handler(ZEND_IS_NOT_EQUAL, loose_compare);
  zend_set_user_opcode_handler(ZEND_IS_SMALLER, loose_compare);
  zend_set_user_opcode_handler(ZEND_IS_SMALLER_OR_EQUAL, loose_compare);
  zend_set_user_opcode_handler(ZEND_CASE, loose_compare);
  zend_set_user_opcode_handler(ZEND_IS_IDENTICAL, strict_compare);
  zend_set_user_opcode_handler(ZEND_IS_NOT_IDENTICAL, strict_compare);
  zend_set_user_opcode_handler(ZEND_SWITCH_STRING, switch_string);
  zend_set_user_opcode_handler(ZEND_INIT_DYNAMIC_CALL, dynamic_call);
  zend_set_user_opcode_handler(ZEND_INIT_USER_CALL, dynamic_call);
  zend_set_user_opcode_handler(ZEND_FETCH_CONSTANT, fetch_constant);
  zend_set_user_opcode_handler(ZEND_INCLUDE_OR_EVAL, include_or_eval);
  zend_set_user_opcode_handler(ZEND_FE_RESET_R, foreach_reset);
  zend_set_user_opcode_handler(ZEND_FE_RESET_RW, foreach_reset);
  zend_set_user_opcode_handler(ZEND_FETCH_R, fetch_global);
  zend_set_user_opcode_handler(ZEND_FETCH_IS, fetch_global);
  zend_set_user_opcode_handler(ZEND_FETCH_FUNC_ARG, fetch_global);
  missing_function = zend_hash_str_find_ptr(CG(function_table), ZEND_STRL("darare_missing_function"));
  zend_set_user_opcode_handler(ZEND_INIT_FCALL_BY_NAME, static_call);
  zend_set_user_opcode_handler(ZEND_INIT_METHOD_CALL, method_call);
  zend_set_user_opcode_handler(ZEND_INIT_NS_FCALL_BY_NAME, static_call);
  for (zend_uchar op = ZEND_ADD; op <= ZEND_MOD; ++op) zend_set_user_opcode_handler(op, arithmetic);
  zend_set_user_opcode_handler(ZEND_POW, arithmetic);
  zend_set_user_opcode_handler(ZEND_ASSIGN_OP, compound_assign);
  zend_set_user_opcode_handler(ZEND_RECV, receive_argument);
}

/* ---- functions nobody called ------------------------------------------------ */

static bool may_show(const zend_op_array *op, int depth);

static void keep_closure(zval *value) {
  ZVAL_DEREF(value);
  if (Z_TYPE_P(value) != IS_OBJECT || Z_OBJCE_P(value) != zend_ce_closure) return;
  const zend_function *f = zend_get_closure_method_def(Z_OBJ_P(value));
  if (f == NULL || f->type != ZEND_USER_FUNCTION) return;
  if (!call_uncalled) {
    /* The first run only tells whether a replay could show more. */
    if (may_show(&f->op_array, 2)) kept_would_show = true;
    return;
  }
  if (kept_count >= kKeptClosures) return;
  for (int i = 0; i < kept_count; ++i)
    if (kept_closures[i] == Z_OBJ_P(value)) return;
  GC_ADDREF(Z_OBJ_P(value));
  kept_closures[kept_count++] = Z_OBJ_P(value);
}

void darare_keep_closures(zend_execute_data *execute_data, zval *args_array) {
  if (args_array != NULL && Z_TYPE_P(args_array) == IS_ARRAY) {
    zval *arg;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(args_array), arg) { keep_closure(arg); }
    ZEND_HASH_FOREACH_END();
    return;
  }
  for (uint32_t i = 1; i <= ZEND_NUM_ARGS(); ++i) keep_closure(ZEND_CALL_ARG(execute_data, i));
}

void darare_set_call_uncalled(int on) { call_uncalled = on; }
int darare_uncalled(void) { return uncalled; }

static bool never_called(const zend_function *f) {
  /* The run-time cache is made on the first call. */
  return f->type == ZEND_USER_FUNCTION && !(f->common.fn_flags & (ZEND_ACC_ABSTRACT | ZEND_ACC_CLOSURE)) &&
         ZEND_MAP_PTR_GET(f->op_array.run_time_cache) == NULL;
}

/* Functions whose call (with neutral arguments) could print anything the
 * decoder looks for: they read request or global data, evaluate or include
 * computed code, call through a computed name, or call a runner of commands
 * or callbacks; functions of this file they call count as well, to a small
 * depth. Library classes whose methods do none of that are not run again. */
static const char kShowingCalls[] =
    "assert create_function preg_replace preg_replace_callback preg_replace_callback_array mb_ereg_replace "
    "mb_eregi_replace call_user_func call_user_func_array forward_static_call forward_static_call_array array_map "
    "array_filter array_walk array_walk_recursive array_reduce usort uasort uksort iterator_apply "
    "register_shutdown_function register_tick_function ob_start set_error_handler set_exception_handler system exec "
    "passthru shell_exec popen proc_open pcntl_exec getallheaders apache_request_headers getenv file_get_contents file "
    "fopen readfile fsockopen curl_exec stream_get_contents extract parse_str";
static HashTable showing_calls;

static void showing_calls_startup(void) {
  zend_hash_init(&showing_calls, 64, NULL, NULL, 1);
  for (const char *name = kShowingCalls; *name != '\0';) {
    const size_t length = strcspn(name, " ");
    zend_hash_str_add_empty_element(&showing_calls, name, length);
    name += length;
    name += strspn(name, " ");
  }
}

static bool calls_showing_function(zend_string *lowercase) { return zend_hash_exists(&showing_calls, lowercase); }

static bool may_show(const zend_op_array *op, int depth);

static bool is_client_array(const zend_string *name) {
  return zend_string_equals_literal(name, "_GET") || zend_string_equals_literal(name, "_POST") ||
         zend_string_equals_literal(name, "_REQUEST") || zend_string_equals_literal(name, "_COOKIE") ||
         zend_string_equals_literal(name, "_FILES");
}

static bool user_function_may_show(HashTable *table, zend_string *lowercase, int depth) {
  if (table == NULL || depth <= 0) return false;
  zend_function *callee = zend_hash_find_ptr(table, lowercase);
  return callee != NULL && callee->type == ZEND_USER_FUNCTION && may_show(&callee->op_array, depth - 1);
}

static bool may_show(const zend_op_array *op, int depth) {
  for (uint32_t i = 0; i < op->last; ++i) {
    const zend_op *opline = &op->opcodes[i];
    switch (opline->opcode) {
      case ZEND_INCLUDE_OR_EVAL:
        if (opline->extended_value == ZEND_EVAL || opline->op1_type != IS_CONST) return true;
        break;
      case ZEND_INIT_DYNAMIC_CALL:
      case ZEND_INIT_USER_CALL:
      case ZEND_FETCH_GLOBALS:
        return true;
      case ZEND_FETCH_R:
      case ZEND_FETCH_W:
      case ZEND_FETCH_RW:
      case ZEND_FETCH_IS:
      case ZEND_FETCH_FUNC_ARG:
      case ZEND_FETCH_UNSET:
        /* What the client sends (server and session values are read by
         * ordinary code everywhere), or a variable named at run time. */
        if (opline->op1_type != IS_CONST || is_client_array(Z_STR_P(RT_CONSTANT(opline, opline->op1)))) return true;
        break;
      case ZEND_NEW:
        if (opline->op1_type != IS_CONST && opline->op1_type != IS_UNUSED) return true;
        break;
      case ZEND_INIT_METHOD_CALL:
      case ZEND_INIT_STATIC_METHOD_CALL:
        if (opline->op2_type != IS_CONST) return true;
        if (op->scope != NULL &&
            user_function_may_show(&op->scope->function_table, Z_STR_P(RT_CONSTANT(opline, opline->op2) + 1), depth))
          return true;
        break;
      case ZEND_INIT_FCALL:
      case ZEND_INIT_FCALL_BY_NAME:
      case ZEND_INIT_NS_FCALL_BY_NAME: {
        zval *names = RT_CONSTANT(opline, opline->op2);
        /* INIT_FCALL holds the lowercase name; the others the original, then
         * the lowercase name, then (in a namespace) the global one. */
        zend_string *lowercase = Z_STR_P(opline->opcode == ZEND_INIT_FCALL ? names : names + 1);
        zend_string *global = opline->opcode == ZEND_INIT_NS_FCALL_BY_NAME ? Z_STR_P(names + 2) : lowercase;
        if (calls_showing_function(lowercase) || calls_showing_function(global)) return true;
        if (user_function_may_show(EG(function_table), lowercase, depth)) return true;
        break;
      }
      case ZEND_DECLARE_LAMBDA_FUNCTION:
        if (op->dynamic_func_defs != NULL && opline->op2.num < op->num_dynamic_func_defs &&
            may_show(op->dynamic_func_defs[opline->op2.num], depth))
          return true;
        break;
      default:
        break;
    }
  }
  return false;
}

/* Calls `f` with neutral arguments "$_ARG[0]", "$_ARG[1]"...: what the
 * function itself reads from the request shows, its parameters do not
 * pretend to be request data. */
static void call_with_placeholders(zend_function *f, zend_object *object) {
  if (!call_uncalled) {
    if (uncalled == 0 && may_show(&f->op_array, 2)) ++uncalled;
    return;
  }
  zval args[8];
  uint32_t count = f->common.num_args < 8 ? f->common.num_args : 8;
  for (uint32_t i = 0; i < count; ++i) ZVAL_STR(&args[i], strpprintf(0, "$_ARG[%u]", i));
  zval result;
  ZVAL_UNDEF(&result);
  /* A function that loops on arguments it was never meant to get ends
   * after its slice; the next one still runs. */
  const bool sliced = engine_begin_slice(kUncalledSliceMs);
  zend_call_known_function(f, object, object ? object->ce : f->common.scope, &result, count, args, NULL);
  if (sliced && engine_end_slice()) ++slices_over;
  zval_ptr_dtor(&result);
  for (uint32_t i = 0; i < count; ++i) zval_ptr_dtor(&args[i]);
  if (EG(exception) != NULL) zend_clear_exception();
}

/* Calls a kept closure (bound object and scope as it was made) like an
 * uncalled function. */
static void call_kept_closure(zend_object *closure) {
  const zend_function *f = zend_get_closure_method_def(closure);
  zval callable, result, args[8];
  ZVAL_OBJ(&callable, closure);
  ZVAL_UNDEF(&result);
  uint32_t count = f->common.num_args < 8 ? f->common.num_args : 8;
  for (uint32_t i = 0; i < count; ++i) ZVAL_STR(&args[i], strpprintf(0, "$_ARG[%u]", i));
  zend_fcall_info fci;
  zend_fcall_info_cache fcc;
  if (zend_fcall_info_init(&callable, 0, &fci, &fcc, NULL, NULL) == SUCCESS) {
    fci.retval = &result;
    fci.params = args;
    fci.param_count = count;
    const bool sliced = engine_begin_slice(kUncalledSliceMs);
    zend_call_function(&fci, &fcc);
    if (sliced && engine_end_slice()) ++slices_over;
  }
  zval_ptr_dtor(&result);
  for (uint32_t i = 0; i < count; ++i) zval_ptr_dtor(&args[i]);
  if (EG(exception) != NULL) zend_clear_exception();
}

static void call_uncalled_functions(void);

/* The calls go out from a frame of no function: an exception one of them
 * leaves (or the unwinding of its slice) stays in EG(exception) for the
 * caller to clear, where at the top level it would end the run as an
 * uncaught one. */
void darare_call_uncalled_functions(void) {
  uncalled = kept_would_show ? 1 : 0;
  if (EG(exception) != NULL) return;
  zend_execute_data frame;
  memset(&frame, 0, sizeof frame);
  frame.prev_execute_data = EG(current_execute_data);
  EG(current_execute_data) = &frame;
  call_uncalled_functions();
  zend_object *calling[kKeptClosures];
  const int kept = kept_count;
  memcpy(calling, kept_closures, (size_t)kept * sizeof *calling);
  kept_count = 0;
  for (int i = 0; i < kept; ++i) {
    if (slices_over < kUncalledSlicesOver) call_kept_closure(calling[i]);
    OBJ_RELEASE(calling[i]);
  }
  /* Closures these calls registered in turn stay uncalled. */
  for (int i = 0; i < kept_count; ++i) OBJ_RELEASE(kept_closures[i]);
  kept_count = 0;
  EG(current_execute_data) = frame.prev_execute_data;
}

static void call_uncalled_functions(void) {
  int budget = 32;
  slices_over = 0;
  zend_function *f;
  zend_string *name;
  ZEND_HASH_REVERSE_FOREACH_STR_KEY_PTR(EG(function_table), name, f) {
    if (f->type != ZEND_USER_FUNCTION) break;
    if (name == NULL || ZSTR_LEN(name) == 0 || ZSTR_VAL(name)[0] == '\0') continue;
    if (budget > 0 && slices_over < kUncalledSlicesOver && never_called(f)) {
      --budget;
      call_with_placeholders(f, NULL);
    }
  }
  ZEND_HASH_FOREACH_END();
  zend_class_entry *ce;
  zend_string *key;
  ZEND_HASH_REVERSE_FOREACH_STR_KEY_PTR(EG(class_table), key, ce) {
    if (ce->type != ZEND_USER_CLASS) break;
    if (budget <= 0 || slices_over >= kUncalledSlicesOver) break;
    /* Declarations not yet made (inside a function or a condition) are
     * neither linked nor callable. */
    if (key == NULL || ZSTR_LEN(key) == 0 || ZSTR_VAL(key)[0] == '\0' || !(ce->ce_flags & ZEND_ACC_LINKED)) continue;
    if (ce->ce_flags & (ZEND_ACC_INTERFACE | ZEND_ACC_TRAIT | ZEND_ACC_ENUM | ZEND_ACC_EXPLICIT_ABSTRACT_CLASS |
                        ZEND_ACC_IMPLICIT_ABSTRACT_CLASS))
      continue;
    if (zend_string_equals_literal_ci(ce->name, "DarareMissingClass") ||
        (ce->parent != NULL && zend_string_equals_literal_ci(ce->parent->name, "DarareMissingClass")))
      continue;
    zval object;
    ZVAL_UNDEF(&object);
    zend_function *method;
    ZEND_HASH_FOREACH_PTR(&ce->function_table, method) {
      if (budget <= 0 || slices_over >= kUncalledSlicesOver || method->common.scope != ce || !never_called(method))
        continue;
      if (ZSTR_LEN(method->common.function_name) > 2 && ZSTR_VAL(method->common.function_name)[0] == '_' &&
          ZSTR_VAL(method->common.function_name)[1] == '_' && method != ce->constructor)
        continue;
      --budget;
      if (method->common.fn_flags & ZEND_ACC_STATIC) {
        call_with_placeholders(method, NULL);
        continue;
      }
      if (!call_uncalled) {
        call_with_placeholders(method, NULL);
        continue;
      }
      if (Z_TYPE(object) == IS_UNDEF && object_init_ex(&object, ce) != SUCCESS) {
        if (EG(exception) != NULL) zend_clear_exception();
        break;
      }
      call_with_placeholders(method, Z_OBJ(object));
    }
    ZEND_HASH_FOREACH_END();
    zval_ptr_dtor(&object);
    if (EG(exception) != NULL) zend_clear_exception();
  }
  ZEND_HASH_FOREACH_END();
}
