/*
 * Checks how a device identifier is built: an MD5 hex digest over the hardware addresses of the
 * network interfaces that pass a name filter, followed by further machine facts. The pure helpers
 * get literal facts, so their exact results can be pinned. The last two tests run against the real
 * machine and therefore assert only shape, stability and agreement between callers.
 */
#include "cloud/device_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "util/codec.h"

namespace qx::cloud {
namespace {

IfaceStat Iface(std::string name, std::string mac) {
  IfaceStat s;
  s.name = std::move(name);
  s.hardwareAddr = std::move(mac);
  return s;
}

TEST(DeviceMid, HardwarePartSkipsExcludedInterfacesInNameOrder) {
  struct Case {
    const char* what;
    IfaceStats ifaces;
    std::string hardware;
  } cases[] = {
      {"only excluded", {Iface("lo", ""), Iface("docker0", "02:42:ac:11:00:02"), Iface("veth12ab", "aa:bb:cc:00:00:01")}, ""},
      {"lo anywhere in the name", {Iface("wlo1", "11:11:11:11:11:11"), Iface("eth0", "22:22:22:22:22:22")}, "22:22:22:22:22:22"},
      {"sorted by name", {Iface("eth1", "bb:bb:bb:bb:bb:bb"), Iface("eth0", "aa:aa:aa:aa:aa:aa")}, "aa:aa:aa:aa:aa:aabb:bb:bb:bb:bb:bb"},
      {"no address adds nothing", {Iface("tun0", ""), Iface("eth0", "aa:aa:aa:aa:aa:aa")}, "aa:aa:aa:aa:aa:aa"},
      {"byte order, not case folding", {Iface("eth0", "01"), Iface("Eth9", "02")}, "0201"},
  };
  // The parts are hashed with no separator. Addresses follow the byte order of the names: 'E'
  // (0x45) sorts before 'e' (0x65), so Eth9's "02" precedes eth0's "01". A different order or a
  // delimiter would change the identifier of an unchanged machine.
  for (const Case& c : cases)
    EXPECT_EQ(DeviceMidFromFacts(c.ifaces, "6", "web01", "10.0.0.5"), Md5Hex(c.hardware + "6web0110.0.0.5")) << c.what;
}

TEST(DeviceMid, ExclusionPatternIsUnanchored) {
  for (const char* name : {"lo", "wlo1", "docker0", "br-docker", "veth12ab", "loop"}) EXPECT_TRUE(ExcludedInterface(name)) << name;
  for (const char* name : {"eth0", "ens3", "wlan0", "bond0", "L0"}) EXPECT_FALSE(ExcludedInterface(name)) << name;
}

TEST(DeviceMid, CpuFamilyOfTheFirstProcessorOnly) {
  struct Case {
    std::string cpuinfo, family;
  } cases[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n\n"
       "processor\t: 1\ncpu family\t: 23\n",
       "6"},
      {"processor\t: 0\nmodel\t: 1\n\nprocessor\t: 1\ncpu family\t: 23\n", ""},
      {"Hardware\t: BCM2835\n", ""},
      {"", ""},
  };
  // A first block without a family gives an empty string, even when the second block says 23.
  for (const Case& c : cases) EXPECT_EQ(CpuFamily(c.cpuinfo), c.family) << c.cpuinfo;
}

TEST(DeviceMid, ComputedOnceAndSharedByConcurrentCallers) {
  std::vector<std::string> seen(8);
  {
    std::vector<std::jthread> threads;
    // Each thread writes only its own element of the presized vector, so no lock is needed; the
    // jthread destructors join before seen is read.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = GetDeviceMID(); });
  }
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_TRUE(std::regex_match(seen[0], std::regex("[0-9a-f]{32}"))) << seen[0];
  // Equal addresses show that callers get a reference to one stored string.
  EXPECT_EQ(&GetDeviceMID(), &GetDeviceMID());
}

TEST(DeviceMid, InterfacesAreListedWithTheirHardwareAddresses) {
  IfaceStats ifaces;
  ASSERT_TRUE(ListInterfaces(&ifaces));
  for (const IfaceStat& i : ifaces) {
    EXPECT_FALSE(i.name.empty());
    if (!i.hardwareAddr.empty()) {
      EXPECT_TRUE(std::regex_match(i.hardwareAddr, std::regex("[0-9a-f]{2}(:[0-9a-f]{2})*"))) << i.hardwareAddr;
    }
    if (i.name == "lo") {
      EXPECT_EQ(i.hardwareAddr, "") << "all-zero addresses are none";
    }
  }
}

}  // namespace
}  // namespace qx::cloud
