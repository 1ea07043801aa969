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
 * "_REQUEST" (case-sensitive substring test). */
bool darare_has_request_word(const char *text, size_t length);
/* The comparison markers "$_POST[", "$_GET[", "$_COOKIE[", "$_SERVER[",
 * "$_REQUEST[". */
bool darare_has_marker(const char *text, size_t length);

/* Opcode handlers: request data, loose comparison, dynamic calls, undefined
 * constants and missing arguments. Installed once at module start-up. */
void darare_opcodes_startup(void);
/* Remembers the request arrays of a new request. */
void darare_opcodes_activate(void);

/* PHP 5 compatibility: PHP 5 syntax that PHP 8 refuses to compile, and
 * internal-function type errors as warnings. */
void darare_compat_startup(void);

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

#endif /* QX_PHP_DARARE_INTERNAL_H */
