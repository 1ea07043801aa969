/*
 * Gathers facts about the machine and hashes them into one identifier text. GetDeviceMID runs the
 * collectors once per process and passes their results to DeviceMidFromFacts, which sorts the
 * interfaces, drops the excluded ones and joins the rest with the processor and host facts. A
 * collector that fails gives an empty text or list, so one unreadable fact does not stop the
 * digest. The order and form of the joined facts are part of the identifier: changing either gives
 * the same machine a different one.
 */
#include "cloud/device_id.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "util/codec.h"

namespace qx::cloud {

namespace {

// Compiled once at start-up, as the identifier may be asked for from any task.
const std::regex& ExclusionPattern() {
  static const std::regex pattern("lo|docker|veth");
  return pattern;
}
// Binding this reference runs ExclusionPattern during static initialisation; a caller that comes
// even earlier still gets a built pattern, since the local static is made on first use.
[[maybe_unused]] const std::regex& kCompiledAtStart = ExclusionPattern();

struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

// ARPHRD_IP6GRE of <linux/if_arp.h>, which clashes with <net/if_arp.h>.
constexpr unsigned short kArphrdIp6Gre = 823;

std::string HardwareText(const sockaddr_ll* ll) {
  // All-zero addresses (loopback) and the endpoint addresses that tunnels
  // report in this slot are no hardware addresses.
  const size_t len = ll->sll_halen;
  switch (ll->sll_hatype) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case kArphrdIp6Gre:
      // 4 and 16 bytes are the sizes of an IPv4 and an IPv6 endpoint; a tunnel reporting another
      // length goes on to the general case.
      if (len == 4 || len == 16) return "";
      break;
    default:
      break;
  }
  // all_of holds for an empty range, so an address of length 0 gives an empty text here too.
  if (std::all_of(ll->sll_addr, ll->sll_addr + len, [](unsigned char b) { return b == 0; })) return "";
  std::string text;
  for (size_t i = 0; i < len; ++i) {
    if (i) text += ':';
    text += fmt::format("{:02x}", ll->sll_addr[i]);
  }
  return text;
}

// Reads to the end of the stream instead of asking for the size first, because files under /proc
// report a size of 0.
std::string ReadFileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string HostName() {
  char buf[256] = {0};
  // The zeroed buffer and the withheld last byte keep the text terminated even if the system cuts
  // a long name.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The first IPv4 address of `host`, else its first address; empty on failure.
std::string HostIp(const std::string& host) {
  if (host.empty()) return "";
  addrinfo hints{};
  // Asking for one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
  // `pick` points into this list, so the owner has to live until the address has been turned into
  // text.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, &freeaddrinfo);
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  char text[INET6_ADDRSTRLEN] = {0};
  const void* addr = nullptr;
  if (pick->ai_family == AF_INET)
    addr = &reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr;
  else if (pick->ai_family == AF_INET6)
    addr = &reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr;
  if (!addr || !inet_ntop(pick->ai_family, addr, text, sizeof text)) return "";
  return text;
}

}  // namespace

void SortByName(IfaceStats& ifaces) {
  std::stable_sort(ifaces.begin(), ifaces.end(),
                   [](const IfaceStat& a, const IfaceStat& b) { return a.name < b.name; });
}

// getifaddrs returns one entry per address, so the entries are folded by name: eth0 with a packet
// entry and an IPv4 entry becomes one IfaceStat holding both. On failure `*out` is left as it was.
bool ListInterfaces(IfaceStats* out) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return false;
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  std::map<std::string, IfaceStat> by_name;
  for (const ifaddrs* a = raw; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    IfaceStat& s = by_name[a->ifa_name];
    s.name = a->ifa_name;
    s.flags = a->ifa_flags;
    // An interface without an address still keeps its name and flags in the result.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      s.index = ll->sll_ifindex;
      s.hardwareAddr = HardwareText(ll);
    } else if (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6) {
      char text[INET6_ADDRSTRLEN] = {0};
      const void* addr = a->ifa_addr->sa_family == AF_INET
                             ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                             : &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (inet_ntop(a->ifa_addr->sa_family, addr, text, sizeof text)) s.addrs.emplace_back(text);
    }
  }
  out->clear();
  for (auto& [name, s] : by_name) out->push_back(std::move(s));
  return true;
}

bool ExcludedInterface(std::string_view name) {
  return std::regex_search(name.begin(), name.end(), ExclusionPattern());
}

std::string CpuFamily(std::string_view cpuinfo) {
  // Processors are blocks separated by blank lines, each starting with
  // "processor"; only the first block counts.
  bool in_first = false;
  size_t pos = 0;
  // The last line sets `pos` to size + 1, which ends the loop even when the text has no final
  // newline.
  while (pos <= cpuinfo.size()) {
    size_t end = cpuinfo.find('\n', pos);
    if (end == std::string_view::npos) end = cpuinfo.size();
    std::string_view line = cpuinfo.substr(pos, end - pos);
    pos = end + 1;
    auto colon = line.find(':');
    // Without a colon the whole line becomes the key. "cpu family\t: 6" gives the key "cpu family"
    // and later the value "6".
    std::string_view key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key == "processor") {
      if (in_first) return "";
      in_first = true;
      continue;
    }
    if (in_first && key == "cpu family" && colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
      return std::string(value);
    }
  }
  return "";
}

std::string DeviceMidFromFacts(IfaceStats ifaces, std::string_view family, std::string_view host,
                               std::string_view ip) {
  SortByName(ifaces);
  std::string facts;
  for (const IfaceStat& i : ifaces)
    if (!ExcludedInterface(i.name)) facts += i.hardwareAddr;
  facts += family;
  facts += host;
  facts += ip;
  return Md5Hex(facts);
}

const std::string& GetDeviceMID() {
  static std::once_flag once;
  static std::string mid;
  // Threads arriving during the first call wait for it to finish. That call may take a while, as
  // HostIp asks the system's name resolver.
  std::call_once(once, [] {
    IfaceStats ifaces;
    if (!ListInterfaces(&ifaces)) ifaces.clear();
    std::string host = HostName();
    mid = DeviceMidFromFacts(std::move(ifaces), CpuFamily(ReadFileText("/proc/cpuinfo")), host,
                             HostIp(host));
  });
  return mid;
}

}  // namespace qx::cloud
