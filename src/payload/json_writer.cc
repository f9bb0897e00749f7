/*
 * Serialises a payload by appending to one string in a single pass over hosts, series and points.
 * AppendPayloadJson reserves an estimate first, then writes the fixed keys itself, sends names
 * through AppendJsonString and points through AppendPoint. A point that cannot be written stops
 * the pass, and the string is cut back to its starting length.
 */
#include "payload/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/textfmt.h"
#include "payload/utf8.h"

namespace plx::payload {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kMaxUint32Digits = 10;
constexpr std::string_view kReplacement = "\\ufffd";
// U+2028 and U+2029 end a line in script source; written escaped like "<" and ">".
constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";

// Rough output size, so that a large payload is written without repeated regrowth.
size_t EstimateSize(const Payload& payload) {
  constexpr size_t kPerHost = 32, kPerSeries = 48, kPerPoint = 32;
  size_t n = 2;
  for (const auto& hm : payload) {
    n += kPerHost;
    for (const auto& s : hm.Metrics) n += kPerSeries + s.Name.size() + kPerPoint * s.Points.size();
  }
  return n;
}

// Bytes from 0x80 up also end the plain run: valid text among them is mostly copied unchanged, but
// only after its UTF-8 sequence has been checked.
bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

template <class Int>
void AppendInt(Int v, std::string& out) {
  // The largest uint64_t has 20 digits, so to_chars does not run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Points are most of the output: each is formatted in a local buffer and appended at once.
bool AppendPoint(const MetricPoint& pt, bool first, std::string& out) {
  constexpr std::string_view kOpenFirst = "{\"X\":", kOpenNext = ",{\"X\":", kY = ",\"Y\":";
  // Sized for the worst case: the longer opening, ten digits for X as in 4294967295, the Y key,
  // the longest double and the closing brace. A longer key or a wider X needs this sum to grow.
  char buf[kOpenNext.size() + kMaxUint32Digits + kY.size() + core::kMaxDoubleChars + 1];
  const std::string_view open = first ? kOpenFirst : kOpenNext;
  char* p = std::copy(open.begin(), open.end(), buf);
  p = std::to_chars(p, buf + sizeof buf, pt.X).ptr;
  p = std::copy(kY.begin(), kY.end(), p);
  const size_t n = core::FormatPayloadDouble(pt.Y, p);
  // A length of 0 is taken to mean that Y is not finite; buf is local, so nothing of this point
  // has reached out.
  if (n == 0) return false;
  p += n;
  *p++ = '}';
  out.append(buf, p);
  return true;
}

const char* NonFiniteName(double y) {
  // NaN comes first because y > 0 is false for it and it would be named -Inf.
  if (std::isnan(y)) return "NaN";
  return y > 0 ? "+Inf" : "-Inf";
}

}  // namespace

void AppendJsonString(std::string_view s, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  out.push_back('"');
  while (p < end) {
    const auto* run = p;
    while (p < end && !NeedsEscape(*p)) ++p;
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) break;
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++p;
    } else if (c < 0x80) {  // control character, "<", ">" or "&"
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
      ++p;
    } else if (const size_t n = Utf8SequenceLength(p, end); n == 0) {
      out.append(kReplacement);
      // Passes one byte only, so that a valid character right after the bad byte is kept.
      ++p;
    } else {
      const std::string_view seq(reinterpret_cast<const char*>(p), n);
      if (seq == kLineSeparator) {
        out.append("\\u2028");
      } else if (seq == kParagraphSeparator) {
        out.append("\\u2029");
      } else {
        out.append(seq);
      }
      p += n;
    }
  }
  out.push_back('"');
}

core::Error AppendPayloadJson(const Payload& payload, std::string& out) {
  const size_t start = out.size();
  out.reserve(start + EstimateSize(payload));
  out.push_back('[');
  for (size_t h = 0; h < payload.size(); ++h) {
    const HostMetrics& hm = payload[h];
    if (h) out.push_back(',');
    out.append("{\"host\":");
    AppendInt(hm.Host, out);
    out.append(",\"metrics\":[");
    for (size_t m = 0; m < hm.Metrics.size(); ++m) {
      const MetricSeries& s = hm.Metrics[m];
      if (m) out.push_back(',');
      out.append("{\"name\":");
      AppendJsonString(s.Name, out);
      out.append(",\"startts\":");
      AppendInt(s.StartTs, out);
      out.append(",\"points\":[");
      for (size_t i = 0; i < s.Points.size(); ++i) {
        if (!AppendPoint(s.Points[i], i == 0, out)) {
          // Drops the unfinished text but keeps what the caller already had in out.
          out.resize(start);
          return core::Error(std::string("non-finite point value: ") +
                             NonFiniteName(s.Points[i].Y));
        }
      }
      out.append("]}");
    }
    out.append("]}");
  }
  out.push_back(']');
  return core::Error();
}

core::Result<std::string> EncodePayloadJson(const Payload& payload) {
  std::string out;
  if (auto err = AppendPayloadJson(payload, out)) return err;
  return out;
}

}  // namespace plx::payload
