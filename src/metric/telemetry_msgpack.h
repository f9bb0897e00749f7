// Streaming binary forms of ObservationVector, Counter and Deriver: each is one MessagePack
// map keyed by field name, written straight into any msgpack::packer (a file or gzip
// stream, a string) and read back from a msgpack::object.
//
//   ObservationVector: {"Public": {"Host", "Name", "Type"},
//                       "Private": {"Points": [{"Value", "Timestamp"}, ...]}}
//   Deriver:           {"Private": {"PrevVal", "PrevTs"}}
//   Counter:           {"Private": {"Counter", "Deriver": <Deriver record>}}  ("Deriver"
//                      is absent when the counter has none)
//
// Writers emit the keys in the order above. Readers look members up by name (any order;
// unknown members are ignored, a member given twice is an error), accept a float where a
// float is expected and also an integer that a double represents exactly (other writers
// may store integral floats as integers), require points in strictly ascending second order, and
// accept nil for an absent "Deriver". On any mismatch they return an Error naming the offending
// field and leave the output untouched. No threads of their own; the caller owns packer and object.
// Whoever unpacks untrusted bytes should bound the unpacker (see BinaryUnpackLimit), since
// MessagePack lengths are allocated before the elements are read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include <msgpack.hpp>

#include "core/error.h"
#include "metric/telemetry.h"

namespace plx::metric {

namespace telemetry_msgpack_detail {

// Writes `d` as a 64-bit float (0xcb and the big-endian bits). The packer's own
// pack_double writes integral values as integers, which loses the sign of -0.0 and turns
// large totals into integers; the records keep floats as floats. pack_str_body appends
// raw bytes.
template <class Stream>
void PackFloat64(msgpack::packer<Stream>& pk, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  char buf[9];
  buf[0] = static_cast<char>(0xcb);
  for (int k = 0; k < 8; ++k) buf[1 + k] = static_cast<char>(bits >> (56 - 8 * k));
  pk.pack_str_body(buf, sizeof buf);
}

template <class Stream>
void PackKey(msgpack::packer<Stream>& pk, std::string_view key) {
  pk.pack_str(static_cast<uint32_t>(key.size()));
  pk.pack_str_body(key.data(), static_cast<uint32_t>(key.size()));
}

}  // namespace telemetry_msgpack_detail

template <class Stream>
void PackDeriver(msgpack::packer<Stream>& pk, const Deriver& d) {
  using telemetry_msgpack_detail::PackKey;
  pk.pack_map(1);
  PackKey(pk, "Private");
  pk.pack_map(2);
  PackKey(pk, "PrevVal");
  telemetry_msgpack_detail::PackFloat64(pk, d.PrevVal);
  PackKey(pk, "PrevTs");
  pk.pack_uint32(d.PrevTs.sec);
}

template <class Stream>
void PackCounter(msgpack::packer<Stream>& pk, const Counter& c) {
  using telemetry_msgpack_detail::PackKey;
  const Deriver* d = c.GetDeriver();
  pk.pack_map(1);
  PackKey(pk, "Private");
  pk.pack_map(d ? 2 : 1);
  PackKey(pk, "Counter");
  telemetry_msgpack_detail::PackFloat64(pk, c.Value());
  if (d) {
    PackKey(pk, "Deriver");
    PackDeriver(pk, *d);
  }
}

// A vector of the given host, name, type and points (ascending): for a holder that keeps
// a series' parts apart. With maxPoints, only the newest maxPoints points are written.
template <class Stream>
void PackVector(msgpack::packer<Stream>& pk, uint64_t host, std::string_view name, uint8_t type,
                std::span<const DataPoint> all, size_t maxPoints = SIZE_MAX) {
  using telemetry_msgpack_detail::PackKey;
  pk.pack_map(2);
  PackKey(pk, "Public");
  pk.pack_map(3);
  PackKey(pk, "Host");
  pk.pack_uint64(host);
  PackKey(pk, "Name");
  pk.pack_str(static_cast<uint32_t>(name.size()));
  pk.pack_str_body(name.data(), static_cast<uint32_t>(name.size()));
  PackKey(pk, "Type");
  pk.pack_uint8(type);
  PackKey(pk, "Private");
  pk.pack_map(1);
  PackKey(pk, "Points");
  const std::span<const DataPoint> points = all.last(std::min(all.size(), maxPoints));
  pk.pack_array(static_cast<uint32_t>(points.size()));
  for (const DataPoint& p : points) {
    pk.pack_map(2);
    PackKey(pk, "Value");
    telemetry_msgpack_detail::PackFloat64(pk, p.Value);
    PackKey(pk, "Timestamp");
    pk.pack_uint32(p.Timestamp.sec);
  }
}

// With maxPoints, only the newest maxPoints points are written.
template <class Stream>
void PackVector(msgpack::packer<Stream>& pk, const ObservationVector& v,
                size_t maxPoints = SIZE_MAX) {
  PackVector(pk, v.Host, v.Name, v.Type, v.GetPoints(), maxPoints);
}

core::Error UnpackVector(const msgpack::object& obj, ObservationVector& out);
core::Error UnpackCounter(const msgpack::object& obj, Counter& out);
core::Error UnpackDeriver(const msgpack::object& obj, Deriver& out);

// Limits for unpacking `size` untrusted bytes: no length may exceed what the bytes can
// hold, and nesting stays shallow (these records nest four levels deep).
msgpack::unpack_limit BinaryUnpackLimit(size_t size);

}  // namespace plx::metric
