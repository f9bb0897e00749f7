#include "ingest/proto_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/telemetry.h"
#include "ingest/numbers.h"

namespace plx::ingest {

namespace {

// Field positions, in the order they may appear.
enum FieldPos { kHostOrName = 0, kName = 1, kValue = 2, kType = 3, kRate = 4, kBeyond = 5 };

bool IsSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

core::Error Fail(std::string_view format, std::string_view field) {
  return core::Error(fmt::format(fmt::runtime(format), field));
}

// Parses the value field: a plain number, or a timer value with unit "s", "ms" or "us"
// scaled to microseconds.
core::Error DecodeValue(std::string_view field, core::Observation& obs, bool& timer) {
  if (!field.empty() && field.back() == 's') {
    timer = true;
    double factor = 1e6;
    std::string_view number = field.substr(0, field.size() - 1);
    if (field.size() > 1 && field[field.size() - 2] == 'm') {
      factor = 1e3;
      number.remove_suffix(1);
    } else if (field.size() > 1 && field[field.size() - 2] == 'u') {
      factor = 1;
      number.remove_suffix(1);
    }
    std::optional<double> v = ParseDecimalDouble(number);
    if (!v || !std::isfinite(*v * factor)) {
      return Fail("field isn't a legal timer value: {}", number);
    }
    obs.Value = *v * factor;
    return {};
  }
  std::optional<double> v = ParseDecimalDouble(field);
  if (!v) return Fail("field isn't a legal metric value: {}", field);
  obs.Value = *v;
  return {};
}

bool IsTypeLetter(char c) {
  return c == core::kTypeCounter || c == core::kTypeDerivative || c == core::kTypeGauge ||
         c == core::kTypeTimer;
}

core::Error DecodeRate(std::string_view field, core::Observation& obs) {
  if (obs.Type != core::kTypeCounter && obs.Type != core::kTypeTimer) {
    return core::Error(
        fmt::format("sampling rate is illegal for Type={}", static_cast<int>(obs.Type)));
  }
  if (!field.empty() && field.front() == '@') field.remove_prefix(1);
  std::optional<double> rate = ParseDecimalDouble(field);
  // A rate of zero (or one so small that the quotient overflows) would make the value
  // infinite; such a sample can never be sent on, so the rate is refused.
  if (!rate || *rate == 0 || !std::isfinite(obs.Value / *rate)) {
    return Fail("field isn't a legal sampling rate: {}", field);
  }
  obs.Value /= *rate;
  return {};
}

// Decodes into `obs`, which must be a fresh (all-zero) observation; the datagram path
// decodes straight into the batch's next element.
core::Error DecodeProtoLineInto(std::string_view line, core::Observation& obs) {
  obs.Type = core::kTypeDerivative;
  int pos = kHostOrName;
  bool timer = false;
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && IsSeparator(line[i])) ++i;
    if (i == n) break;
    size_t end = line.find(' ', i);
    if (end == std::string_view::npos) end = n;
    const std::string_view field = line.substr(i, end - i);
    i = end;

    if (pos == kHostOrName) {
      pos = kName;
      const char first = field.front();
      if ((first >= '0' && first <= '9') || first == '.') {
        if (std::optional<uint64_t> host = ParseDecimalU64(field)) {
          obs.Host = *host;
          continue;
        }
      }
      // Not a host: this same field is the name.
    }
    switch (pos) {
      case kName:
        if (!core::ValidMetricName(field)) {
          return Fail("field isn't a legal metric name: {}", field);
        }
        obs.Name.assign(field);
        pos = kValue;
        break;
      case kValue:
        if (core::Error err = DecodeValue(field, obs, timer)) return err;
        pos = kType;
        break;
      case kType:
        if (timer && field != "t") return Fail("field must be t (Timer), but is: {}", field);
        pos = kRate;
        if (field.size() == 1 && IsTypeLetter(field.front())) {
          obs.Type = static_cast<uint8_t>(field.front());
          break;
        }
        // No type field: this same field is the sampling rate.
        if (core::Error err = DecodeRate(field, obs)) return err;
        pos = kBeyond;
        break;
      case kRate:
        if (core::Error err = DecodeRate(field, obs)) return err;
        pos = kBeyond;
        break;
      default:
        return Fail("too many fields: {}", field);
    }
  }
  if (pos < kType) return core::Error("not enough fields");
  if (timer && obs.Type != core::kTypeTimer) return core::Error("timer (t) expected");
  return {};
}

}  // namespace

core::Result<core::Observation> DecodeProtoLine(std::string_view line) {
  core::Observation obs;
  if (core::Error err = DecodeProtoLineInto(line, obs)) return err;
  return obs;
}

void DecodeTextDatagram(std::string_view datagram, core::Ts ts, BatchBuilder& out,
                        absl::FunctionRef<void(const core::Error&)> onError) {
  size_t start = 0;
  while (start < datagram.size()) {
    size_t end = datagram.find('\n', start);
    if (end == std::string_view::npos) end = datagram.size();
    std::string_view line = datagram.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    core::Observation& obs = out.Append();
    if (core::Error err = DecodeProtoLineInto(line, obs)) {
      out.DropLast();
      onError(err);
      continue;
    }
    obs.Timestamp = ts;
  }
}

void DecodeTextDatagram(std::string_view datagram, core::Ts ts, core::ObservationBatch& out,
                        absl::FunctionRef<void(const core::Error&)> onError) {
  BatchBuilder builder(std::move(out));
  DecodeTextDatagram(datagram, ts, builder, onError);
  out = builder.Finish();
}

}  // namespace plx::ingest
