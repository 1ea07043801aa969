#include "app/startup.h"

#include "app/i18n.h"
#include "php/php_deep_server.h"

namespace qx::app {

Status InitTranslation() { return LoadCatalogue(); }

void RunDecodeServer() { php::RunPhpDeepServer(); }

}  // namespace qx::app
