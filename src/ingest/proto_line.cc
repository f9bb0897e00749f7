#include "ingest/proto_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "ingest/numbers.h"
#include "metric/telemetry.h"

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
core::Error DecodeValue(std::string_view field, metric::Observation& obs, bool& timer) {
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
  return c == metric::kTypeCounter || c == metric::kTypeDerivative || c == metric::kTypeGauge ||
         c == metric::kTypeTimer;
}

core::Error DecodeRate(std::string_view field, metric::Observation& obs) {
  if (obs.Type != metric::kTypeCounter && obs.Type != metric::kTypeTimer) {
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
core::Error DecodeProtoLineInto(std::string_view line, metric::Observation& obs) {
  obs.Type = metric::kTypeDerivative;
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
        if (!metric::ValidMetricName(field)) {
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
  if (timer && obs.Type != metric::kTypeTimer) return core::Error("timer (t) expected");
  return {};
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The shape nearly every line has, decoded in one pass over its bytes: an optional host
// of at most 19 digits, the name, a short plain value (or a timer value with its unit), an
// optional type letter and, after c or t, an optional short sampling rate with or without
// '@'; one space before each field after the first, a newline or `end` after the last.
// Returns where the line ends (its newline, or `end`) and fills `obs`; returns nullptr,
// leaving `obs` alone, for every other line, which the general decoder then takes. It
// accepts only lines the general decoder accepts and decodes them to the same bits;
// anything else, errors included, is left to the general decoder, so error texts have
// one source.
const char* DecodeCommonLine(const char* p, const char* end, metric::Observation& obs) {
  uint64_t host = 0;
  if (p != end && IsDigit(*p)) {
    constexpr ptrdiff_t kSafeDigits = 19;  // any 19 digits fit in 64 bits
    const char* start = p;
    for (; p != end && IsDigit(*p); ++p) host = host * 10 + static_cast<uint64_t>(*p - '0');
    if (p - start > kSafeDigits || p == end || *p != ' ') return nullptr;
    ++p;
  }
  const char* name = p;
  const size_t nameLength =
      metric::LeadingMetricNameLength(std::string_view(p, static_cast<size_t>(end - p)));
  if (nameLength == 0) return nullptr;
  p += nameLength;
  if (p == end || *p != ' ') return nullptr;
  ++p;

  double value = 0;
  p = ScanShortDecimal(p, end, value);
  if (p == nullptr) return nullptr;
  bool timer = false;
  if (p != end && *p != ' ' && *p != '\n') {
    // A timer unit: "s", "ms" or "us", and the value in microseconds.
    double factor = 1e6;
    if (*p == 'm' || *p == 'u') {
      factor = *p == 'm' ? 1e3 : 1;
      ++p;
      if (p == end || *p != 's') return nullptr;
    } else if (*p != 's') {
      return nullptr;
    }
    ++p;
    // A short decimal times 1e6 stays far below the largest double.
    value *= factor;
    timer = true;
  }

  uint8_t type = metric::kTypeDerivative;
  if (p != end && *p == ' ') {
    ++p;
    if (p == end || !IsTypeLetter(*p)) return nullptr;
    type = static_cast<uint8_t>(*p++);
    if (timer && type != metric::kTypeTimer) return nullptr;
    if (p != end && *p == ' ') {
      ++p;
      if (type != metric::kTypeCounter && type != metric::kTypeTimer) return nullptr;
      if (p != end && *p == '@') ++p;
      double rate = 0;
      p = ScanShortDecimal(p, end, rate);
      if (p == nullptr || rate == 0) return nullptr;
      value /= rate;
      if (!std::isfinite(value)) return nullptr;
    }
  } else if (timer) {
    return nullptr;  // a timer value needs its type
  }
  if (p != end && *p != '\n') return nullptr;

  obs.Host = host;
  obs.Name.assign(name, nameLength);
  obs.Value = value;
  obs.Type = type;
  return p;
}

}  // namespace

core::Result<metric::Observation> DecodeProtoLine(std::string_view line) {
  metric::Observation obs;
  const char* end = line.data() + line.size();
  // A newline inside the line is an ordinary byte here, so only a shortcut that reaches
  // the end has decoded the whole line.
  if (DecodeCommonLine(line.data(), end, obs) == end) return obs;
  obs = metric::Observation();
  if (core::Error err = DecodeProtoLineInto(line, obs)) return err;
  return obs;
}

core::Result<metric::Observation> DecodeProtoLineGeneral(std::string_view line) {
  metric::Observation obs;
  if (core::Error err = DecodeProtoLineInto(line, obs)) return err;
  return obs;
}

void DecodeTextDatagram(std::string_view datagram, core::Ts ts, BatchBuilder& out,
                        absl::FunctionRef<void(const core::Error&)> onError) {
  const char* p = datagram.data();
  const char* const end = p + datagram.size();
  while (p != end) {
    if (*p == '\n') {
      ++p;
      continue;
    }
    metric::Observation& obs = out.Append();
    const char* lineEnd = DecodeCommonLine(p, end, obs);
    if (lineEnd == nullptr) {
      lineEnd = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (lineEnd == nullptr) lineEnd = end;
      if (core::Error err =
              DecodeProtoLineInto(std::string_view(p, static_cast<size_t>(lineEnd - p)), obs)) {
        out.DropLast();
        onError(err);
        p = lineEnd;
        continue;
      }
    }
    obs.Timestamp = ts;
    p = lineEnd;
  }
}

void DecodeTextDatagram(std::string_view datagram, core::Ts ts, metric::ObservationBatch& out,
                        absl::FunctionRef<void(const core::Error&)> onError) {
  BatchBuilder builder(std::move(out));
  DecodeTextDatagram(datagram, ts, builder, onError);
  out = builder.Finish();
}

}  // namespace plx::ingest
