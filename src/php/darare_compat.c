/* PHP 5 compatibility of the decoding interpreter, so that old scripts run to
 * their payload instead of dying on what PHP 8 removed: curly string offsets
 * and nested ternaries, removed functions, and type errors of internal
 * functions (warnings in PHP 5). */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

/* php.h first: the other interpreter headers depend on it. */
#include "php.h"
#include "SAPI.h"
/* The interpreter uses the 8-bit library. */
#define PCRE2_CODE_UNIT_WIDTH 8
#include "ext/pcre/php_pcre.h"
#include "ext/standard/php_string.h"
#include "zend_exceptions.h"
#include "zend_ast.h"
#include "zend_compile.h"
#include "zend_smart_str.h"

#include "php/darare_internal.h"

/* ---- PHP 5 syntax ------------------------------------------------------------------ */

static zend_ast_process_t orig_ast_process;

/* PHP 8 parses what PHP 5 accepted but refuses some of it when compiling:
 * curly string offsets ($s{0}), unparenthesised nested ternaries (PHP 5
 * grouped them from the left) and break/continue outside a loop (a run-time
 * error in PHP 5, which ended the script only if reached). All three become
 * their PHP 5 meaning in the syntax tree. `loops`: enclosing loops and
 * switches. */
/* PHP 5 let a switch have several default clauses and jumped to the last;
 * the others become cases that match nothing, so falling into them still
 * works. */
static void single_default(zend_ast *list_ast) {
  zend_ast_list *list = zend_ast_get_list(list_ast);
  int defaults = 0;
  for (uint32_t i = 0; i < list->children; ++i)
    if (list->child[i] != NULL && list->child[i]->child[0] == NULL) ++defaults;
  for (uint32_t i = 0; i < list->children && defaults > 1; ++i) {
    zend_ast *clause = list->child[i];
    if (clause == NULL || clause->child[0] != NULL) continue;
    clause->child[0] = zend_ast_create_zval_from_str(zend_string_init("\0darare-default", 15, 0));
    --defaults;
  }
}

static void php5_syntax(zend_ast *ast, zend_long loops) {
  if (ast == NULL) return;
  if (zend_ast_is_list(ast)) {
    if (ast->kind == ZEND_AST_SWITCH_LIST) single_default(ast);
    zend_ast_list *list = zend_ast_get_list(ast);
    for (uint32_t i = 0; i < list->children; ++i) php5_syntax(list->child[i], loops);
    return;
  }
  if (zend_ast_is_special(ast)) {
    if (ast->kind >= ZEND_AST_FUNC_DECL && ast->kind <= ZEND_AST_ARROW_FUNC) {
      zend_ast_decl *decl = (zend_ast_decl *)ast;
      for (size_t i = 0; i < sizeof decl->child / sizeof *decl->child; ++i) php5_syntax(decl->child[i], 0);
    }
    return;
  }
  switch (ast->kind) {
    case ZEND_AST_DIM:
      ast->attr &= ~ZEND_DIM_ALTERNATIVE_SYNTAX;
      break;
    case ZEND_AST_CONDITIONAL:
      if (ast->child[0] != NULL && ast->child[0]->kind == ZEND_AST_CONDITIONAL)
        ast->child[0]->attr = ZEND_PARENTHESIZED_CONDITIONAL;
      break;
    case ZEND_AST_WHILE:
    case ZEND_AST_DO_WHILE:
    case ZEND_AST_FOR:
    case ZEND_AST_FOREACH:
    case ZEND_AST_SWITCH:
      ++loops;
      break;
    case ZEND_AST_BREAK:
    case ZEND_AST_CONTINUE: {
      zend_long levels = 1;
      zend_ast *depth = ast->child[0];
      if (depth != NULL && depth->kind == ZEND_AST_ZVAL && Z_TYPE_P(zend_ast_get_zval(depth)) == IS_LONG)
        levels = Z_LVAL_P(zend_ast_get_zval(depth));
      if (levels > loops) {
        ast->kind = ZEND_AST_EXIT;
        ast->child[0] = NULL;
      }
      return;
    }
  }
  uint32_t children = zend_ast_get_num_children(ast);
  for (uint32_t i = 0; i < children; ++i) php5_syntax(ast->child[i], loops);
}

static void darare_ast_process(zend_ast *ast) {
  php5_syntax(ast, 0);
  if (orig_ast_process) orig_ast_process(ast);
}

/* ---- register_globals ------------------------------------------------------------ */

/* Opcodes that only read a variable operand. */
static bool reads_only(zend_uchar opcode) {
  if (opcode >= ZEND_ADD && opcode <= ZEND_IS_SMALLER_OR_EQUAL) return true;
  switch (opcode) {
    case ZEND_ECHO:
    case ZEND_FAST_CONCAT:
    case ZEND_ROPE_INIT:
    case ZEND_ROPE_ADD:
    case ZEND_ROPE_END:
    case ZEND_SPACESHIP:
    case ZEND_JMPZ:
    case ZEND_JMPNZ:
    case ZEND_JMPZ_EX:
    case ZEND_JMPNZ_EX:
    case ZEND_BOOL:
    case ZEND_SEND_VAR:
    case ZEND_SEND_USER:
    case ZEND_FETCH_DIM_R:
    case ZEND_FETCH_DIM_IS:
    case ZEND_ISSET_ISEMPTY_CV:
    case ZEND_ISSET_ISEMPTY_DIM_OBJ:
    case ZEND_INCLUDE_OR_EVAL:
    case ZEND_QM_ASSIGN:
    case ZEND_CASE:
    case ZEND_SWITCH_STRING:
    case ZEND_SWITCH_LONG:
    case ZEND_RETURN:
    case ZEND_INIT_DYNAMIC_CALL:
    case ZEND_INIT_USER_CALL:
    case ZEND_OP_DATA:
    case ZEND_COALESCE:
    case ZEND_JMP_SET:
    case ZEND_STRLEN:
    case ZEND_TYPE_CHECK:
    case ZEND_CAST:
    case ZEND_INIT_ARRAY:
    case ZEND_ADD_ARRAY_ELEMENT:
    case ZEND_ARRAY_KEY_EXISTS:
    case ZEND_IN_ARRAY:
    case ZEND_COUNT:
    case ZEND_EXIT:
      return true;
  }
  return false;
}

static bool server_name(const zend_string *name) {
  for (size_t i = 0; i < ZSTR_LEN(name); ++i)
    if (islower((unsigned char)ZSTR_VAL(name)[i])) return false;
  return true;
}

/* PHP 5 era shells written for register_globals read request data through
 * plain globals ($cmd, $PHP_SELF). A variable of the main script that the
 * script only ever reads, or first uses as data before anything writes it
 * ($cmd = stripslashes($cmd)), starts as request data: the server
 * placeholder for upper-case names, the request one otherwise. Else any
 * write, reference or by-reference pass of it leaves it alone, and so does a
 * first look that only tests or compares it (isset, ??, == ""), the usual
 * way to give a default. */
enum { kRead = 1, kWritten = 2, kSeen = 4, kReadFirst = 8 };

static void note_access(uint8_t *state, uint32_t n, bool read, zend_uchar opcode) {
  if (!(state[n] & kSeen)) {
    state[n] |= kSeen;
    switch (read ? opcode : ZEND_NOP) {
      case ZEND_SEND_VAR:
      case ZEND_CONCAT:
      case ZEND_FAST_CONCAT:
      case ZEND_ROPE_INIT:
      case ZEND_ROPE_ADD:
      case ZEND_ROPE_END:
      case ZEND_ECHO:
      case ZEND_INCLUDE_OR_EVAL:
      case ZEND_INIT_DYNAMIC_CALL:
        state[n] |= kReadFirst;
    }
  }
  state[n] |= read ? kRead : kWritten;
}

void darare_register_globals(const zend_op_array *op_array) {
  if (op_array == NULL || op_array->last_var == 0) return;
  uint8_t *state = ecalloc((size_t)op_array->last_var, 1);
  for (uint32_t i = 0; i < op_array->last; ++i) {
    const zend_op *op = &op_array->opcodes[i];
    bool read = reads_only(op->opcode);
    /* In an assignment the value is read before the variable is written. */
    if (op->op2_type == IS_CV) {
      uint32_t n = EX_VAR_TO_NUM(op->op2.var);
      bool op2_read = read || op->opcode == ZEND_ASSIGN;
      if (n < (uint32_t)op_array->last_var) note_access(state, n, op2_read, op->opcode);
    }
    if (op->op1_type == IS_CV) {
      uint32_t n = EX_VAR_TO_NUM(op->op1.var);
      bool op1_read = read && !(op->opcode == ZEND_ASSIGN);
      if (n < (uint32_t)op_array->last_var) note_access(state, n, op1_read, op->opcode);
    }
    if (op->result_type == IS_CV) {
      uint32_t n = EX_VAR_TO_NUM(op->result.var);
      if (n < (uint32_t)op_array->last_var) note_access(state, n, false, op->opcode);
    }
  }
  for (uint32_t n = 0; n < (uint32_t)op_array->last_var; ++n) {
    if ((state[n] & (kRead | kWritten)) != kRead && !(state[n] & kReadFirst)) continue;
    zend_string *name = op_array->vars[n];
    if (zend_string_equals_literal(name, "this") || zend_string_equals_literal(name, "argv") ||
        zend_string_equals_literal(name, "argc") || zend_string_equals_literal(name, "http_response_header") ||
        zend_string_equals_literal(name, "php_errormsg") || zend_hash_exists(&EG(symbol_table), name))
      continue;
    zval value;
    ZVAL_STR(&value, strpprintf(0, "$%s[\"%s\"]", server_name(name) ? "_SERVER" : "_REQUEST", ZSTR_VAL(name)));
    zend_hash_add_new(&EG(symbol_table), name, &value);
  }
  efree(state);
}

/* ---- type errors ------------------------------------------------------------------- */

static void (*orig_throw_hook)(zend_object *ex);

/* A callback argument that names request data (array_map($_GET['f'], ...),
 * call_user_func, usort and the like) is shown like a dynamic call of it:
 * "$%s()". The type error names the argument. */
static void show_request_callback(zend_execute_data *frame, zend_string *message) {
  static const char kCallback[] = "must be a valid callback";
  static const char kArgument[] = "Argument #";
  const char *end = ZSTR_VAL(message) + ZSTR_LEN(message);
  if (zend_memnstr(ZSTR_VAL(message), kCallback, sizeof kCallback - 1, end) == NULL) return;
  const char *at = zend_memnstr(ZSTR_VAL(message), kArgument, sizeof kArgument - 1, end);
  if (at == NULL) return;
  uint32_t arg = (uint32_t)strtoul(at + sizeof kArgument - 1, NULL, 10);
  if (arg == 0 || arg > ZEND_CALL_NUM_ARGS(frame)) return;
  zval *callback = ZEND_CALL_ARG(frame, arg);
  ZVAL_DEREF(callback);
  if (Z_TYPE_P(callback) == IS_STRING && darare_has_request_word(Z_STRVAL_P(callback), Z_STRLEN_P(callback)))
    darare_print_wrapped("$", Z_STRVAL_P(callback), Z_STRLEN_P(callback), "()\n");
}

/* PHP 5 warned and returned null where PHP 8's internal functions throw on
 * wrong argument types, counts and values. */
static void darare_throw_hook(zend_object *ex) {
  if (orig_throw_hook) orig_throw_hook(ex);
  zend_execute_data *frame = EG(current_execute_data);
  if (ex == NULL || EG(exception) != ex || frame == NULL || frame->func == NULL ||
      frame->func->type != ZEND_INTERNAL_FUNCTION)
    return;
  if (ex->ce != zend_ce_type_error && ex->ce != zend_ce_argument_count_error && ex->ce != zend_ce_value_error) return;
  zval rv;
  zval *message = zend_read_property_ex(ex->ce, ex, ZSTR_KNOWN(ZEND_STR_MESSAGE), 1, &rv);
  zend_string *text = message ? zval_get_string(message) : ZSTR_EMPTY_ALLOC();
  show_request_callback(frame, text);
  EG(exception) = NULL;
  OBJ_RELEASE(ex);
  zend_error(E_WARNING, "%s", ZSTR_VAL(text));
  zend_string_release(text);
}

/* A function whose type error was turned into a warning may have set its
 * return value undefined on the way out (pow() of a non-numeric string does);
 * the caller would store an undefined value, so it becomes null as the
 * warning-era functions returned. */
static void (*orig_execute_internal)(zend_execute_data *execute_data, zval *return_value);

static void darare_execute_internal(zend_execute_data *execute_data, zval *return_value) {
  if (orig_execute_internal)
    orig_execute_internal(execute_data, return_value);
  else
    execute_internal(execute_data, return_value);
  if (Z_TYPE_P(return_value) == IS_UNDEF && EG(exception) == NULL) ZVAL_NULL(return_value);
}

void darare_compat_startup(void) {
  orig_throw_hook = zend_throw_exception_hook;
  zend_throw_exception_hook = darare_throw_hook;
  orig_execute_internal = zend_execute_internal;
  zend_execute_internal = darare_execute_internal;
  orig_ast_process = zend_ast_process;
  zend_ast_process = darare_ast_process;
}

/* ---- removed functions ------------------------------------------------------------ */

ZEND_FUNCTION(each) {
  zval *array;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_ZVAL(array)
  ZEND_PARSE_PARAMETERS_END();
  ZVAL_DEREF(array);
  if (Z_TYPE_P(array) != IS_ARRAY) {
    zend_error(E_WARNING, "Variable passed to each() is not an array or object");
    RETURN_NULL();
  }
  SEPARATE_ARRAY(array);
  HashTable *ht = Z_ARRVAL_P(array);
  zval *entry = zend_hash_get_current_data(ht);
  if (entry == NULL) RETURN_FALSE;
  ZVAL_DEREF(entry);
  array_init_size(return_value, 4);
  zval key;
  zend_hash_get_current_key_zval(ht, &key);
  Z_TRY_ADDREF_P(entry);
  zend_hash_index_add_new(Z_ARRVAL_P(return_value), 1, entry);
  Z_TRY_ADDREF_P(entry);
  zend_hash_str_add_new(Z_ARRVAL_P(return_value), "value", 5, entry);
  Z_TRY_ADDREF(key);
  zend_hash_index_add_new(Z_ARRVAL_P(return_value), 0, &key);
  zend_hash_str_add_new(Z_ARRVAL_P(return_value), "key", 3, &key);
  zend_hash_move_forward(ht);
}

/* A POSIX pattern as PCRE, delimited by a byte that patterns do not hold. */
static pcre_cache_entry *posix_regex(zend_string *pattern, bool icase) {
  zend_string *regex = strpprintf(0, "\001%s\001%s", ZSTR_VAL(pattern), icase ? "i" : "");
  pcre_cache_entry *pce = pcre_get_compiled_regex_cache(regex);
  zend_string_release(regex);
  return pce;
}

static void ereg_impl(INTERNAL_FUNCTION_PARAMETERS, bool icase) {
  zend_string *pattern, *string;
  zval *regs = NULL;
  ZEND_PARSE_PARAMETERS_START(2, 3)
  Z_PARAM_STR(pattern)
  Z_PARAM_STR(string)
  Z_PARAM_OPTIONAL
  Z_PARAM_ZVAL(regs)
  ZEND_PARSE_PARAMETERS_END();
  pcre_cache_entry *pce = posix_regex(pattern, icase);
  if (pce == NULL) RETURN_FALSE;
  zval matched, groups;
  ZVAL_NULL(&groups);
  php_pcre_pce_incref(pce);
  php_pcre_match_impl(pce, string, &matched, &groups, 0, 0, 0, 0);
  php_pcre_pce_decref(pce);
  if (zval_get_long(&matched) <= 0 || Z_TYPE(groups) != IS_ARRAY) {
    zval_ptr_dtor(&groups);
    RETURN_FALSE;
  }
  zval *whole = zend_hash_index_find(Z_ARRVAL(groups), 0);
  size_t length = whole && Z_TYPE_P(whole) == IS_STRING ? Z_STRLEN_P(whole) : 0;
  if (regs != NULL) {
    ZEND_TRY_ASSIGN_REF_TMP(regs, &groups);
    RETURN_LONG(length ? (zend_long)length : 1);
  }
  zval_ptr_dtor(&groups);
  RETURN_LONG(1);
}

ZEND_FUNCTION(ereg) { ereg_impl(INTERNAL_FUNCTION_PARAM_PASSTHRU, false); }
ZEND_FUNCTION(eregi) { ereg_impl(INTERNAL_FUNCTION_PARAM_PASSTHRU, true); }

static void ereg_replace_impl(INTERNAL_FUNCTION_PARAMETERS, bool icase) {
  zend_string *pattern, *replacement, *string, *options = NULL;
  /* The fourth argument: mb_ereg_replace's options (e is handled before). */
  ZEND_PARSE_PARAMETERS_START(3, 4)
  Z_PARAM_STR(pattern)
  Z_PARAM_STR(replacement)
  Z_PARAM_STR(string)
  Z_PARAM_OPTIONAL
  Z_PARAM_STR(options)
  ZEND_PARSE_PARAMETERS_END();
  (void)options;
  zend_string *regex = strpprintf(0, "\001%s\001%s", ZSTR_VAL(pattern), icase ? "i" : "");
  /* Only \digit references in POSIX replacements; a dollar is literal. */
  smart_str with = {0};
  for (size_t i = 0; i < ZSTR_LEN(replacement); ++i) {
    char c = ZSTR_VAL(replacement)[i];
    if (c == '$') smart_str_appendc(&with, '\\');
    smart_str_appendc(&with, c);
  }
  smart_str_0(&with);
  size_t count = 0;
  zend_string *result = php_pcre_replace(regex, string, ZSTR_VAL(string), ZSTR_LEN(string),
                                         with.s ? with.s : ZSTR_EMPTY_ALLOC(), (size_t)-1, &count);
  zend_string_release(regex);
  smart_str_free(&with);
  if (result == NULL) RETURN_FALSE;
  RETURN_STR(result);
}

ZEND_FUNCTION(ereg_replace) { ereg_replace_impl(INTERNAL_FUNCTION_PARAM_PASSTHRU, false); }
ZEND_FUNCTION(eregi_replace) { ereg_replace_impl(INTERNAL_FUNCTION_PARAM_PASSTHRU, true); }

static void split_impl(INTERNAL_FUNCTION_PARAMETERS, bool icase) {
  zend_string *pattern, *string;
  zend_long limit = -1;
  ZEND_PARSE_PARAMETERS_START(2, 3)
  Z_PARAM_STR(pattern)
  Z_PARAM_STR(string)
  Z_PARAM_OPTIONAL
  Z_PARAM_LONG(limit)
  ZEND_PARSE_PARAMETERS_END();
  pcre_cache_entry *pce = posix_regex(pattern, icase);
  if (pce == NULL) RETURN_FALSE;
  php_pcre_pce_incref(pce);
  php_pcre_split_impl(pce, string, return_value, limit == 0 ? 1 : limit, 0);
  php_pcre_pce_decref(pce);
}

ZEND_FUNCTION(split) { split_impl(INTERNAL_FUNCTION_PARAM_PASSTHRU, false); }
ZEND_FUNCTION(spliti) { split_impl(INTERNAL_FUNCTION_PARAM_PASSTHRU, true); }

ZEND_FUNCTION(sql_regcase) {
  zend_string *string;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_STR(string)
  ZEND_PARSE_PARAMETERS_END();
  smart_str out = {0};
  for (size_t i = 0; i < ZSTR_LEN(string); ++i) {
    unsigned char c = (unsigned char)ZSTR_VAL(string)[i];
    if (isalpha(c)) {
      smart_str_appendc(&out, '[');
      smart_str_appendc(&out, (char)toupper(c));
      smart_str_appendc(&out, (char)tolower(c));
      smart_str_appendc(&out, ']');
    } else {
      smart_str_appendc(&out, (char)c);
    }
  }
  smart_str_0(&out);
  if (out.s == NULL) RETURN_EMPTY_STRING();
  RETURN_STR(out.s);
}

ZEND_FUNCTION(darare_escape_string) {
  if (ZEND_NUM_ARGS() < 1) RETURN_FALSE;
  zval *arg = ZEND_CALL_ARG(execute_data, 1);
  zend_string *text = zval_get_string(arg);
  RETVAL_STR(php_addslashes(text));
  zend_string_release(text);
}

/* Character-set conversion without the conversion: the text, placeholders
 * included, comes back as it was. */
ZEND_FUNCTION(darare_iconv) {
  if (ZEND_NUM_ARGS() < 3) RETURN_FALSE;
  zval *text = ZEND_CALL_ARG(execute_data, 3);
  RETURN_STR(zval_get_string(text));
}

ZEND_FUNCTION(darare_convert_encoding) {
  if (ZEND_NUM_ARGS() < 1) RETURN_FALSE;
  zval *text = ZEND_CALL_ARG(execute_data, 1);
  ZVAL_DEREF(text);
  if (Z_TYPE_P(text) == IS_ARRAY) RETURN_COPY(text);
  RETURN_STR(zval_get_string(text));
}
