// The device identifier `mid`: an MD5 digest over hardware and host facts that
// stays the same across runs on one machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qx::cloud {

// One network interface as the system reports it.
struct IfaceStat {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::string hardwareAddr;  // "aa:bb:cc:dd:ee:ff"; empty when it has none
  unsigned flags = 0;
  std::vector<std::string> addrs;
};

// Interfaces in plain byte order of their names.
using IfaceStats = std::vector<IfaceStat>;
void SortByName(IfaceStats& ifaces);

// The interfaces of this machine; false when they cannot be listed.
bool ListInterfaces(IfaceStats* out);

// True for interface names the identifier leaves out: the unanchored pattern
// "lo|docker|veth" (lo, wlo1, docker0 and veth12ab alike).
bool ExcludedInterface(std::string_view name);

// The "cpu family" value of the first processor in a /proc/cpuinfo text;
// empty when the text lists no processor or the first one has none.
std::string CpuFamily(std::string_view cpuinfo);

// The identifier from its facts: hardware addresses of the interfaces that
// are not excluded (sorted by name, no separators), processor family, host
// name and IP text, concatenated, MD5 in lowercase hex.
std::string DeviceMidFromFacts(IfaceStats ifaces, std::string_view family, std::string_view host,
                               std::string_view ip);

// This machine's identifier, computed on the first call (every fact that
// cannot be read counts as empty) and kept for the process. Thread-safe.
const std::string& GetDeviceMID();

}  // namespace qx::cloud
