// Throwaway TLS material for development services: a CA made on the spot and
// a server certificate it signs for the loopback names. Never for deployment.
#pragma once

#include <string>

#include "util/status.h"

namespace qx::devupdate {

struct DevTls {
  std::string ca_pem;    // the CA certificate, for CURL_CA_BUNDLE / SSL_CERT_FILE
  std::string cert_pem;  // server certificate for 127.0.0.1, ::1 and localhost
  std::string key_pem;   // its private key
};

// A fresh P-256 CA and server certificate, valid from an hour ago for a day.
Result<DevTls> MakeDevTls();

}  // namespace qx::devupdate
