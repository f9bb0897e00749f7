/*
 * Parses payload JSON in one forward pass, moving a single cursor through the text and filling the
 * records in place. The record readers hand ReadArray and ReadObject a callback for each element
 * or member, nesting as payload, host, series and point; an unknown member goes to SkipValue,
 * which checks and drops it. A failing step records its reason and offset, then false travels back
 * up to Run, which returns the error instead of the partly filled payload.
 */
#include "payload/json_reader.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "payload/utf8.h"

namespace plx::payload {
namespace {

const char kErrPrefix[] = "invalid payload JSON at offset ";

// A recursive-descent reader over the text. Every method either consumes what it
// describes or records the first error (with its offset) and returns false.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  core::Result<Payload> Run() {
    Payload payload;
    if (!ReadPayload(payload)) return Failure();
    SkipSpace();
    // ReadPayload stops right after its value, so in "[] x" the x is found here and reported at
    // offset 3.
    if (p_ != end_) {
      Fail("unexpected text after the payload");
      return Failure();
    }
    return payload;
  }

 private:
  core::Error Failure() const {
    return core::Error(kErrPrefix + std::to_string(err_pos_ - begin_) + ": " + err_);
  }

  bool Fail(const char* reason) {
    if (err_.empty()) {
      err_ = reason;
      err_pos_ = p_;
    }
    return false;
  }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Skips white space, then consumes c if it is next.
  bool Eat(char c) {
    SkipSpace();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool Expect(char c, const char* reason) { return Eat(c) || Fail(p_ == end_ ? kEnd : reason); }

  bool EatLiteral(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) >= word.size() &&
        std::string_view(p_, word.size()) == word) {
      p_ += word.size();
      return true;
    }
    return false;
  }

  // Consumes "null" if it comes next (after white space).
  bool EatNull() {
    SkipSpace();
    return EatLiteral("null");
  }

  // Reads "[ item (, item)* ]" calling item() for each element; null counts as [].
  template <class F>
  bool ReadArray(F&& item) {
    if (EatNull()) return true;
    if (!Expect('[', "expected an array")) return false;
    if (Eat(']')) return true;
    do {
      if (!item()) return false;
    } while (Eat(','));
    return Expect(']', "expected ',' or ']'");
  }

  // Reads "{ "key": value (, ...)* }" calling member(key) with the reader positioned at
  // the value; null leaves the record as it is.
  template <class F>
  bool ReadObject(F&& member) {
    if (EatNull()) return true;
    if (!Expect('{', "expected an object")) return false;
    if (Eat('}')) return true;
    do {
      SkipSpace();
      // A key with escapes views key_buf_, which the keys of a nested object overwrite, so member
      // must finish comparing the key before it reads the value.
      std::string_view key;
      if (!ReadString(key, key_buf_)) return false;
      if (!Expect(':', "expected ':'")) return false;
      if (!member(key)) return false;
    } while (Eat(','));
    return Expect('}', "expected ',' or '}'");
  }

  bool ReadPayload(Payload& payload) {
    // The reference stays valid while the record is filled, because the vector grows only when the
    // next element begins. A null element leaves a default record in the list.
    return ReadArray([&] { return ReadHost(payload.emplace_back()); });
  }

  bool ReadHost(HostMetrics& hm) {
    return ReadObject([&](std::string_view key) {
      if (key == "host") return ReadUnsigned(hm.Host);
      if (key == "metrics") {
        // Without this a repeated key would append to the earlier list instead of replacing it.
        hm.Metrics.clear();
        return ReadArray([&] { return ReadSeries(hm.Metrics.emplace_back()); });
      }
      return SkipValue(0);
    });
  }

  bool ReadSeries(MetricSeries& s) {
    return ReadObject([&](std::string_view key) {
      if (key == "name") {
        if (EatNull()) return true;
        std::string_view v;
        if (!ReadString(v, s.Name)) return false;
        // An escaped name was built in s.Name itself, so v already points there. Otherwise s.Name
        // still holds its earlier value, perhaps from a repeated key, and must be replaced.
        if (v.data() != s.Name.data()) s.Name.assign(v);  // no escapes: still in the text
        return true;
      }
      if (key == "startts") return ReadUnsigned(s.StartTs);
      if (key == "points") {
        s.Points.clear();
        return ReadArray([&] { return ReadPoint(s.Points.emplace_back()); });
      }
      return SkipValue(0);
    });
  }

  bool ReadPoint(MetricPoint& pt) {
    return ReadObject([&](std::string_view key) {
      if (key == "X") return ReadUnsigned(pt.X);
      if (key == "Y") return ReadDouble(pt.Y);
      return SkipValue(0);
    });
  }

  // Scans one JSON number; sets is_integer when it has no fraction and no exponent.
  bool ScanNumber(const char*& start, bool& negative, bool& is_integer) {
    SkipSpace();
    start = p_;
    negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    auto digits = [&] {
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ - d;
    };
    // A leading 0 must stand alone: "01" stops after the 0, and the 1 is then refused by whoever
    // expects a comma or a closing bracket.
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (digits() == 0) {
      p_ = start;
      return Fail(p_ == end_ ? kEnd : "expected a number");
    }
    is_integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      is_integer = false;
      if (digits() == 0) return Fail("expected a digit");
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      is_integer = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (digits() == 0) return Fail("expected a digit");
    }
    return true;
  }

  template <class T>
  bool ReadUnsigned(T& out) {
    static_assert(std::is_unsigned_v<T>);
    if (EatNull()) return true;
    const char* start;
    bool negative, is_integer;
    if (!ScanNumber(start, negative, is_integer)) return false;
    // The form decides, not the value: -0, 1.0 and 1e3 are refused although each is a whole
    // number.
    if (negative || !is_integer) {
      p_ = start;
      return Fail("expected an unsigned integer");
    }
    T v;
    // ScanNumber has fixed the digits, so only overflow is left to fail: 4294967296 does not fit a
    // uint32_t.
    const auto r = std::from_chars(start, p_, v);
    if (r.ec != std::errc() || r.ptr != p_) {
      p_ = start;
      return Fail("number out of range");
    }
    out = v;
    return true;
  }

  bool ReadDouble(double& out) {
    if (EatNull()) return true;
    const char* start;
    bool negative, is_integer;
    if (!ScanNumber(start, negative, is_integer)) return false;
    double v;
    // from_chars alone would also take "inf" and "nan"; ScanNumber has already limited the text to
    // JSON's number form. A value such as 1e400 is out of range.
    const auto r = std::from_chars(start, p_, v);
    if (r.ec != std::errc() || r.ptr != p_) {
      p_ = start;
      return Fail("number out of range");
    }
    out = v;
    return true;
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits after "\u".
  bool ReadHex4(uint32_t& cp) {
    if (end_ - p_ < 4) return Fail("invalid \\u escape");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexValue(p_[i]);
      if (h < 0) return Fail("invalid \\u escape");
      // Each digit shifts in four bits: "00e9" gives 0, 0, 0xe and then 0xe9.
      cp = cp << 4 | static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // Precondition: cp is at most 0x10FFFF and not a surrogate, which ReadString ensures. Each
  // continuation byte carries six bits: U+00E9 becomes 0xC3 0xA9.
  static void AppendUtf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads a string literal at p_. Without escapes, value views the text itself; with
  // escapes, the unescaped text is built in buf and value views buf.
  bool ReadString(std::string_view& value, std::string& buf) {
    if (p_ == end_) return Fail(kEnd);
    if (*p_ != '"') return Fail("expected a string");
    ++p_;
    const char* run = p_;
    bool escaped = false;
    for (;;) {
      if (p_ == end_) return Fail(kEnd);
      // Plain char may be signed, and a byte from 0x80 up would then be negative and pass for a
      // control character.
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return Fail("control character in string");
      if (c >= 0x80) {
        const size_t n = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                            reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return Fail("invalid UTF-8 in string");
        p_ += n;
        continue;
      }
      if (c != '\\') {
        ++p_;
        continue;
      }
      // Clearing waits for the first escape, so a string without one leaves buf as it was.
      if (!escaped) {
        buf.clear();
        escaped = true;
      }
      // Copies the plain bytes since the last escape in one go; run restarts after this escape,
      // and the tail is added once the closing quote is found.
      buf.append(run, p_);
      ++p_;
      if (p_ == end_) return Fail(kEnd);
      const char e = *p_++;
      switch (e) {
        case '"':
          buf.push_back('"');
          break;
        case '\\':
          buf.push_back('\\');
          break;
        case '/':
          buf.push_back('/');
          break;
        case 'b':
          buf.push_back('\b');
          break;
        case 'f':
          buf.push_back('\f');
          break;
        case 'n':
          buf.push_back('\n');
          break;
        case 'r':
          buf.push_back('\r');
          break;
        case 't':
          buf.push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!ReadHex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("unpaired surrogate in \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (!EatLiteral("\\u") || !ReadHex4(lo) || lo < 0xDC00 || lo > 0xDFFF) {
              return Fail("unpaired surrogate in \\u escape");
            }
            // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendUtf8(cp, buf);
          break;
        }
        default:
          --p_;
          return Fail("invalid escape in string");
      }
      run = p_;
    }
    if (escaped) {
      buf.append(run, p_);
      value = buf;
    } else {
      value = std::string_view(run, p_ - run);
    }
    ++p_;  // closing quote
    return true;
  }

  // Skips one value of any kind, checking its syntax.
  bool SkipValue(int depth) {
    // Unknown values may nest freely, unlike the records, so this bounds the recursion and with it
    // the stack. The member's own value has depth 0; a value at depth 64 is still read and one at
    // 65 fails.
    if (depth > kMaxSkipDepth) return Fail("nesting too deep");
    SkipSpace();
    if (p_ == end_) return Fail(kEnd);
    switch (*p_) {
      case '{':
        return ReadObject([&](std::string_view) { return SkipValue(depth + 1); });
      case '[':
        return ReadArray([&] { return SkipValue(depth + 1); });
      case '"': {
        std::string_view ignored;
        return ReadString(ignored, skip_buf_);
      }
      case 't':
        return EatLiteral("true") || Fail("invalid literal");
      case 'f':
        return EatLiteral("false") || Fail("invalid literal");
      case 'n':
        return EatLiteral("null") || Fail("invalid literal");
      default: {
        const char* start;
        bool negative, is_integer;
        return ScanNumber(start, negative, is_integer);
      }
    }
  }

  static constexpr const char* kEnd = "unexpected end of text";

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string key_buf_, skip_buf_;
  std::string err_;
  const char* err_pos_ = nullptr;
};

}  // namespace

// The result and any error hold their own copies, so text need not outlive the call.
core::Result<Payload> ParsePayloadJson(std::string_view text) {
  return Reader(text).Run();
}

}  // namespace plx::payload
