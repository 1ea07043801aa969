/* Shared pieces of the darare module's source files. */
#ifndef QX_PHP_DARARE_INTERNAL_H
#define QX_PHP_DARARE_INTERNAL_H

#include <stdbool.h>

#include "php.h"

/* Through the normal output path, in order with the script's own output. */
void darare_print(const char *text, size_t length);
/* "prefix%ssuffix" with the argument printed up to its first zero byte. */
void darare_print_wrapped(const char *prefix, const char *arg, size_t arg_length, const char *suffix);

/* The run-time names of request data: "_POST", "_GET", "_COOKIE", "_SERVER",
 * "_REQUEST", "_FILES" (case-sensitive substring test). */
bool darare_has_request_word(const char *text, size_t length);
/* At least one placeholder as a read makes it: $_POST["key"], $_GET[3]
 * (also $_REMOTE["url"], content fetched from elsewhere). */
bool darare_has_placeholder(const char *text, size_t length);
/* The comparison markers "$_POST[", "$_GET[", "$_COOKIE[", "$_SERVER[",
 * "$_REQUEST[", "$_FILES[", "$_SESSION[", "$_REMOTE[". */
bool darare_has_marker(const char *text, size_t length);

/* Which request-data array `ht` is (0 post, 1 get, 2 cookie, 3 server, 4
 * request, 5 files, 6 session), or -1. */
int darare_request_kind(const HashTable *ht);
/* Puts the element `key` of request-data array `ht` there as a read would;
 * false when `ht` is no request-data array. */
bool darare_request_fill(HashTable *ht, zval *key);

/* An include of a file this request wrote shows what was written as an
 * evaluation line; false when it wrote no such file. */
bool darare_run_written(const char *path, size_t length);

/* Counts a decision at request data; true when a replay takes this one the
 * other way (see darare_replay.h). */
bool darare_flipped(void);
/* Whether this run is a replay that assumes the request sent data. */
bool darare_seeded(void);

/* Opcode handlers: request data, loose comparison, dynamic calls, undefined
 * constants and missing arguments. Installed once at module start-up. */
void darare_opcodes_startup(void);
/* Remembers the request arrays of a new request. */
void darare_opcodes_activate(void);
/* Closures among the arguments of a call that stores them for later and
 * never runs them (a function or class this build lacks: an add_action of
 * some framework): the call of uncalled functions calls them as well. */
void darare_keep_closures(zend_execute_data *execute_data, zval *args_array);

/* PHP 5 compatibility: PHP 5 syntax that PHP 8 refuses to compile, and
 * internal-function type errors as warnings. */
void darare_compat_startup(void);
/* register_globals: variables the main script only reads start as request
 * data. Called with the main script before it runs. */
void darare_register_globals(const zend_op_array *op_array);

/* Functions that see through request data: digests and codecs keep a
 * placeholder, string and array comparisons find it equal, headers are server
 * data. Installed once at module start-up. */
void darare_taint_startup(void);

/* Functions that PHP 8 removed and PHP 5 era scripts still call. */
ZEND_FUNCTION(each);
ZEND_FUNCTION(ereg);
ZEND_FUNCTION(eregi);
ZEND_FUNCTION(ereg_replace);
ZEND_FUNCTION(eregi_replace);
ZEND_FUNCTION(split);
ZEND_FUNCTION(spliti);
ZEND_FUNCTION(sql_regcase);
ZEND_FUNCTION(darare_false);
ZEND_FUNCTION(darare_zero);
ZEND_FUNCTION(darare_empty_string);
ZEND_FUNCTION(darare_escape_string);
ZEND_FUNCTION(darare_iconv);
ZEND_FUNCTION(darare_convert_encoding);
ZEND_FUNCTION(darare_true);
ZEND_FUNCTION(darare_null);
ZEND_FUNCTION(darare_request_headers);

#endif /* QX_PHP_DARARE_INTERNAL_H */
