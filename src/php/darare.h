/* The decoding module "darare": changes inside the interpreter that make an
 * obfuscated script print what it evaluates, simulate request data and
 * replace the functions that could harm the host by stubs. */
#ifndef QX_PHP_DARARE_H
#define QX_PHP_DARARE_H

#include "php.h"

extern zend_module_entry darare_module_entry;

#endif /* QX_PHP_DARARE_H */
