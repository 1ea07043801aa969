#include "app/startup.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/i18n.h"
#include "resources/resources.h"

namespace qx::app {

Status InitTranslation() { return LoadCatalogue(); }

// The decoder module travels inside the executable (one file to deploy) and
// is loaded from an anonymous memory file: nothing is written to disk, and
// only this child maps libphp. RTLD_GLOBAL: the extensions PHP loads later
// resolve PHP's own symbols through the global scope.
Status RunDecodeServer() {
  auto image = resources::ReadAll("php_decoder.so");
  if (!image.ok()) return Status::Wrap(image.status(), "decoder module");
  const int fd = memfd_create("qx-php-decoder", MFD_CLOEXEC);
  if (fd < 0) return Status::Error(fmt::format("decoder module: memfd_create: {}", std::strerror(errno)));
  size_t done = 0;
  while (done < image->size()) {
    const ssize_t n = ::write(fd, image->data() + done, image->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return Status::Error(fmt::format("decoder module: write: {}", std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  ::close(fd);  // the mapping keeps the contents
  if (module == nullptr) return Status::Error(fmt::format("decoder module: {}", dlerror()));
  auto entry = reinterpret_cast<void (*)()>(dlsym(module, "qx_php_decoder_main"));
  if (entry == nullptr) return Status::Error(fmt::format("decoder module: {}", dlerror()));
  entry();
  return Status::OK();
}

}  // namespace qx::app
