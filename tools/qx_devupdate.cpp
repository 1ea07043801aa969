// qx_devupdate: the development update service.
//
//   qx_devupdate serve -dir releases [-host 127.0.0.1] [-port 8443] [-version 1.9.0] [-tls dir | -plain]
//     Serves the release directory, and GET /v2/version naming -version. With
//     -tls it makes a throwaway CA and server certificate and writes the CA to
//     <dir>/ca.pem; point the client at it:
//       SSL_CERT_FILE=<dir>/ca.pem QX_UPDATE_URL=https://127.0.0.1:8443/ ./qx update
//
//   qx_devupdate publish -dir releases -cmd qx -version 1.9.0 -exe new-qx [-from 1.8.3 -old old-qx] [-key pem]
//     Adds a release: its information, signed with -key (by default the
//     build's development test key), and gzip executable, and with -from a
//     bsdiff patch from that release (made by the bsdiff tool).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "qx_devupdate_service.h"
#include "qx_devupdate_tls.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

int Usage() {
  std::fprintf(stderr,
               "usage: qx_devupdate serve -dir releases [-host addr] [-port n] [-version v] [-tls dir | -plain]\n"
               "       qx_devupdate publish -dir releases -cmd qx -version v -exe file [-from v -old file] [-key pem]\n");
  return 2;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Runs `argv` without a shell and waits; true on exit status 0.
bool Run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int Publish(std::map<std::string, std::string>& f) {
  if (f["-dir"].empty() || f["-version"].empty() || f["-exe"].empty()) return Usage();
  const std::string cmd = f["-cmd"].empty() ? "qx" : f["-cmd"];
  std::string exe;
  if (!ReadFile(f["-exe"], &exe)) {
    std::fprintf(stderr, "qx_devupdate: cannot read %s\n", f["-exe"].c_str());
    return 1;
  }
  std::string key;
  if (!f["-key"].empty() ? !ReadFile(f["-key"], &key) : (key = qx::devupdate::DevSigningKey()).empty()) {
    std::fprintf(stderr, "qx_devupdate: no signing key (give -key)\n");
    return 1;
  }
  if (auto st = qx::devupdate::PublishRelease(f["-dir"], cmd, f["-version"], exe, key); !st.ok()) {
    std::fprintf(stderr, "qx_devupdate: %s\n", st.ToString().c_str());
    return 1;
  }
  if (!f["-from"].empty()) {
    char tmpl[] = "/tmp/qx_devupdate_patch_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return 1;
    close(fd);
    std::string patch;
    bool ok = Run({"bsdiff", f["-old"], f["-exe"], tmpl}) && ReadFile(tmpl, &patch);
    unlink(tmpl);
    if (!ok) {
      std::fprintf(stderr, "qx_devupdate: bsdiff %s %s failed\n", f["-old"].c_str(), f["-exe"].c_str());
      return 1;
    }
    if (auto st = qx::devupdate::PublishPatch(f["-dir"], cmd, f["-from"], f["-version"], patch); !st.ok()) {
      std::fprintf(stderr, "qx_devupdate: %s\n", st.ToString().c_str());
      return 1;
    }
  }
  return 0;
}

int Serve(std::map<std::string, std::string>& f, bool plain) {
  qx::devupdate::Options opt;
  opt.root = f["-dir"];
  opt.host = f["-host"].empty() ? "127.0.0.1" : f["-host"];
  opt.port = f["-port"].empty() ? 8443 : std::atoi(f["-port"].c_str());
  opt.version = f["-version"];
  if (!plain) {
    if (f["-tls"].empty()) return Usage();
    auto tls = qx::devupdate::MakeDevTls();
    if (!tls.ok()) {
      std::fprintf(stderr, "qx_devupdate: %s\n", tls.status().ToString().c_str());
      return 1;
    }
    fs::create_directories(f["-tls"]);
    std::ofstream(fs::path(f["-tls"]) / "ca.pem") << tls->ca_pem;
    opt.cert_pem = tls->cert_pem;
    opt.key_pem = tls->key_pem;
  }

  // Interrupts are taken by sigwait below, not by the serving threads.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  qx::devupdate::DevUpdate server(opt);
  if (qx::Status st = server.Start(); !st.ok()) {
    std::fprintf(stderr, "qx_devupdate: %s\n", st.ToString().c_str());
    return 1;
  }
  std::printf("qx_devupdate listening on %s\n", server.BaseUrl().c_str());
  if (!plain) std::printf("CA certificate: %s\n", (fs::path(f["-tls"]) / "ca.pem").c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string mode = argv[1];
  std::map<std::string, std::string> flags;
  bool plain = false;
  for (int i = 2; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "-plain") {
      plain = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    flags[flag] = argv[++i];
  }
  if (mode == "serve") return Serve(flags, plain);
  if (mode == "publish") return Publish(flags);
  return Usage();
}
