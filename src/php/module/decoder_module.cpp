// Entry point of the decoding child's loadable module. qx carries the module
// embedded and loads it (and with it libphp) only in the -stdin child, so no
// other start of qx pays for loading PHP's library tree.
#include "php/php_deep_server.h"

extern "C" __attribute__((visibility("default"))) void qx_php_decoder_main() { qx::php::RunPhpDeepServer(); }
