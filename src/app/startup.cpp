#include "app/startup.h"

namespace qx::app {

Status InitTranslation() { return Status::OK(); }

void RunDecodeServer() {}

}  // namespace qx::app
