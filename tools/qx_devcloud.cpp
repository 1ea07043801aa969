// qx_devcloud: runs the development cloud service until interrupted.
//
//   qx_devcloud [-host 127.0.0.1] [-port 8080] [-table verdicts.txt]
//               [-uploads dir] [-events events.jsonl] [-app 1.8.3] [-country us]
//
// Then: QX_CLOUD_DOMAIN=http://127.0.0.1:8080 ./qx scan /var/www
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "qx_devcloud_service.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qx_devcloud [-host addr] [-port n] [-table file] [-uploads dir] [-events file] "
               "[-app version] [-country code]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qx::devcloud::Options opt;
  opt.port = 8080;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (flag == "-host") opt.host = value;
    else if (flag == "-port") opt.port = std::atoi(value.c_str());
    else if (flag == "-table") opt.verdict_table = value;
    else if (flag == "-uploads") opt.upload_dir = value;
    else if (flag == "-events") opt.event_log = value;
    else if (flag == "-app") opt.app_version = value;
    else if (flag == "-country") opt.country = value;
    else return Usage();
  }

  // Interrupts are taken by sigwait below, not by the serving threads.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  qx::devcloud::DevCloud cloud(opt);
  if (qx::Status st = cloud.Start(); !st.ok()) {
    std::fprintf(stderr, "qx_devcloud: %s\n", st.ToString().c_str());
    return 1;
  }
  std::printf("qx_devcloud listening on %s\n", cloud.BaseUrl().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  cloud.Stop();
  return 0;
}
