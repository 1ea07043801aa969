/*
 * Converts the parent-child message header to 36 wire bytes and back, and checks whom it belongs
 * to. Fields are written and read by shifts at fixed offsets, so neither the machine's byte order
 * nor struct padding reaches the wire. A request is checked against both process ids, a reply only
 * against the parent's.
 */
#include "decode/php_deep_protocol.h"

#include <type_traits>

namespace qx::decode {
namespace {

template <typename T>
void PutLE(uint8_t* out, T value) {
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  // The lowest byte goes first: a uint32_t of 0x0102 becomes 02 01 00 00.
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename T>
T GetLE(const uint8_t* in) {
  std::make_unsigned_t<T> v = 0;
  // The cast must come before the shift: a bare uint8_t promotes to int, too narrow for the shifts
  // of up to 56 bits that the int64_t fields need.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(in[i]) << (8 * i);
  return static_cast<T>(v);
}

}  // namespace

std::string TypeName(uint32_t type) {
  switch (type) {
    case DECODE_RESP_DATA: return "DECODE_RESP_DATA";
    case DECODE_RESP_ERROR: return "DECODE_RESP_ERROR";
    case DECODE_REQ_FILE: return "DECODE_REQ_FILE";
    case DECODE_REQ_DATA: return "DECODE_REQ_DATA";
  }
  return "TYPE(" + std::to_string(type) + ")";
}

std::string MagicText(const std::array<uint8_t, 4>& magic) {
  std::string text = "[";
  for (size_t i = 0; i < magic.size(); ++i) {
    if (i) text += ' ';
    text += std::to_string(magic[i]);
  }
  return text + "]";
}

std::array<uint8_t, Hdr::kWireSize> Hdr::Encode() const {
  std::array<uint8_t, kWireSize> wire{};
  for (size_t i = 0; i < Magic.size(); ++i) wire[i] = Magic[i];
  PutLE(&wire[4], Type);
  PutLE(&wire[8], Len);
  PutLE(&wire[12], Crc32);
  PutLE(&wire[16], Crc32k);
  // Offset 20 is not a multiple of 8, so a plain copy of the struct could carry padding here and
  // would not match this layout.
  PutLE(&wire[20], Ppid);
  PutLE(&wire[28], Pid);
  return wire;
}

Hdr Hdr::Decode(const uint8_t* wire) {
  Hdr h;
  for (size_t i = 0; i < h.Magic.size(); ++i) h.Magic[i] = wire[i];
  h.Type = GetLE<uint32_t>(wire + 4);
  h.Len = GetLE<uint32_t>(wire + 8);
  h.Crc32 = GetLE<uint32_t>(wire + 12);
  h.Crc32k = GetLE<uint32_t>(wire + 16);
  h.Ppid = GetLE<int64_t>(wire + 20);
  h.Pid = GetLE<int64_t>(wire + 28);
  return h;
}

Hdr Hdr::Reply(uint32_t type, uint32_t len) const {
  // The copied Ppid is what lets the reply pass VerifyResponse in the parent.
  Hdr r = *this;
  r.Type = type;
  r.Len = len;
  return r;
}

Status Hdr::VerifyRequest(pid_t self, pid_t parent) const {
  if (Magic != kMagic) return Status::Error("Request: Invalid Hdr: " + MagicText(Magic));
  if (Pid != self) return Status::Error("Invalid pid");
  if (Ppid != parent) return Status::Error("Invalid ppid");
  return Status::OK();
}

Status Hdr::VerifyResponse(pid_t self) const {
  if (Magic != kMagic) return Status::Error("Resp: Invalid Hdr: " + MagicText(Magic));
  if (Ppid != self) return Status::Error("Resp: Invalid pid");
  return Status::OK();
}

}  // namespace qx::decode
