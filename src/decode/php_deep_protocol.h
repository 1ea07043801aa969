// The deep-decode protocol between a scanning parent and its -stdin children:
// a 36-byte little-endian header followed by Len payload bytes, on the
// child's standard input (requests) and standard output (replies).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace qx::decode {

enum TYPE : uint32_t {
  DECODE_RESP_DATA = 0,
  DECODE_RESP_ERROR = 1,
  DECODE_REQ_FILE = 2,
  DECODE_REQ_DATA = 3,
};

// "DECODE_REQ_FILE", or "TYPE(7)" for a value without a name.
std::string TypeName(uint32_t type);

// The in-memory header; Encode/Decode give the packed wire form.
struct Hdr {
  static constexpr size_t kWireSize = 36;
  static constexpr std::array<uint8_t, 4> kMagic = {0x64, 0x65, 0x65, 0x00};  // "dee\0"

  std::array<uint8_t, 4> Magic = kMagic;
  uint32_t Type = 0;
  uint32_t Len = 0;
  uint32_t Crc32 = 0;   // always 0; nobody checks it
  uint32_t Crc32k = 0;  // always 0; nobody checks it
  int64_t Ppid = 0;
  int64_t Pid = 0;

  std::array<uint8_t, kWireSize> Encode() const;
  static Hdr Decode(const uint8_t* wire);

  // The reply to this request: everything copied but Type and Len.
  Hdr Reply(uint32_t type, uint32_t len) const;

  // Child side: exact magic, Pid the child's own id, Ppid its parent's.
  // "Request: Invalid Hdr: [100 101 101 1]", "Invalid pid", "Invalid ppid".
  Status VerifyRequest(pid_t self, pid_t parent) const;
  // Parent side: exact magic and Ppid the parent's own id. Type and Pid of a
  // reply are not checked. "Resp: Invalid Hdr: ...", "Resp: Invalid pid".
  Status VerifyResponse(pid_t self) const;
};

// The magic bytes as "[100 101 101 0]".
std::string MagicText(const std::array<uint8_t, 4>& magic);

}  // namespace qx::decode
