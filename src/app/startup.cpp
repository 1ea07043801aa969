#include "app/startup.h"

#include "app/i18n.h"

namespace qx::app {

Status InitTranslation() { return LoadCatalogue(); }

// The deep-decode child server arrives with the embedded interpreter; until
// then a child started with -stdin has nothing to serve and ends at once.
void RunDecodeServer() {}

}  // namespace qx::app
