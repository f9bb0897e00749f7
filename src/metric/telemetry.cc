/*
 * Judges metric names, keeps series of points by host and name, turns growing totals into rates,
 * and reads and writes these values as MessagePack. ObservationMatrix appends entries whose names
 * and points live in blocks it owns and frees as a whole; its index and its map copies are built
 * when first asked for. Adding points drops the map copies and leaves new entries for the next
 * Find to index. Decoding runs from UnmarshalWith through an Unpack function to the Read helpers,
 * and assigns the caller's value once the whole record has been accepted.
 */
#include "metric/telemetry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/huge_pages.h"
#include "fmt/format.h"
#include "metric/telemetry_msgpack.h"

namespace plx::metric {

// ---------------------------------------------------------------------------------------
// ValidMetricName

namespace {

constexpr size_t kMaxMetricNameLen = 255;
constexpr uint8_t kLeadChar = 1;  // may start a name
constexpr uint8_t kBodyChar = 2;  // may follow the first byte

// Bytes not set here stay 0 and so end a name; that includes the bytes from 0x80 up, which is why
// lookups index with unsigned bytes. BodyMask16 must accept the same body bytes as this table.
constexpr std::array<uint8_t, 256> MakeNameClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLeadChar | kBodyChar;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kLeadChar | kBodyChar;
  for (int c = '0'; c <= '9'; ++c) t[c] = kBodyChar;
  for (char c : {'_', '-', '?', '.'}) t[static_cast<uint8_t>(c)] = kBodyChar;
  return t;
}

constexpr std::array<uint8_t, 256> kNameClasses = MakeNameClasses();

#if defined(__SSE2__)
// 0xFF for the bytes of `v` in [lo, hi]: the range is moved to start at -128, so one
// signed compare tells it from every other byte value.
__m128i InRange(__m128i v, char lo, char hi) {
  // For '-' (45) to '9' (57) the shift takes '-' to -128 and '9' to -116; the limit below is -115,
  // so ':' at -115 is already outside.
  const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(-128 - lo)));
  return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + (hi - lo) + 1)));
}

// One 16-byte step of the name scan: the mask of the bytes that may follow a name's first
// byte, and in `dots` the mask of the '.' bytes. Every incoming name goes through this,
// so it is kept to a few operations: letters (either case), the run '-' to '9' without
// '/', and '?' and '_' one by one.
unsigned BodyMask16(const uint8_t* p, unsigned& dots) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Setting bit 0x20 folds 'A'-'Z' onto 'a'-'z', and no byte other than a letter lands in that
  // range.
  const __m128i letter = InRange(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
  const __m128i dashToNine =
      _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')), InRange(v, '-', '9'));
  const __m128i other =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')), _mm_cmpeq_epi8(v, _mm_set1_epi8('?')));
  const __m128i ok = _mm_or_si128(_mm_or_si128(letter, dashToNine), other);
  dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))));
  return static_cast<unsigned>(_mm_movemask_epi8(ok));
}
#endif

// The end of the run of body bytes starting at `len`, byte by byte; 0 for two dots in a
// row. Stops early once the run is too long for a name.
size_t BodyRunEnd(const uint8_t* p, size_t n, size_t len) {
  // The bound lets len reach 256 at most, one more than a name may have, which is enough for the
  // caller to tell that the run is too long.
  for (; len < n && len <= kMaxMetricNameLen && (kNameClasses[p[len]] & kBodyChar); ++len) {
    if (p[len] == '.' && len > 0 && p[len - 1] == '.') return 0;
  }
  return len;
}

}  // namespace

// Returns the length of the name at the start of the text, or 0 when there is none: "cpu.load:1"
// gives 8, while "cpu..load" and "cpu.:1" give 0. A bad run is refused outright, not cut back to a
// shorter valid name.
size_t LeadingMetricNameLength(std::string_view text) {
  const size_t n = text.size();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  if (n == 0 || !(kNameClasses[p[0]] & kLeadChar)) return 0;
  // The first byte is a letter, so the scan may start at 0 and a dot at i >= 1 always has
  // a predecessor to compare.
  size_t len = 0;
#if defined(__SSE2__)
  // A 16-byte load would run past the end of a text this short.
  if (n < 16) {
    len = BodyRunEnd(p, n, 0);
  } else {
    bool dotBefore = false;  // the byte before the current step is a dot
    bool found = false;
    // 32 bytes a step, two halves without a branch between them: names of 30 to 60 bytes,
    // common here, then end in the first or second step far more predictably than they
    // would end in the second, third or fourth of 16 bytes.
    for (; len + 32 <= n; len += 32) {
      unsigned d0 = 0, d1 = 0;
      const uint32_t body = BodyMask16(p + len, d0) | BodyMask16(p + len + 16, d1) << 16;
      uint32_t dots = d0 | d1 << 16;
      const uint32_t stop = ~body;
      // Dots after the first stop byte belong to the text behind the name, so they must not count.
      // With no stop the mask is skipped, since __builtin_ctz(0) is undefined.
      if (stop != 0) dots &= (uint32_t{1} << __builtin_ctz(stop)) - 1;
      // A bit survives dots & (dots >> 1) where two neighbours are both dots. A pair split between
      // two steps shows up as bit 0 here together with dotBefore.
      if ((dots & (dots >> 1)) != 0 || ((dots & 1) != 0 && dotBefore)) return 0;
      if (stop != 0) {
        len += static_cast<size_t>(__builtin_ctz(stop));
        found = true;
        break;
      }
      // All 32 bytes belong to the run, so it is at least len + 32 long. At len 224 that makes
      // 256, too long whatever follows.
      if (len + 32 > kMaxMetricNameLen) return 0;
      dotBefore = (dots >> 31) != 0;
    }
    while (!found) {
      unsigned dots = 0;
      unsigned body;
      if (len + 16 <= n) {
        body = BodyMask16(p + len, dots);
      } else {
        // Fewer than 16 bytes left: the last 16 bytes of the text, shifted so that bit 0
        // is byte `len`; the bits shifted in from above end the name at the text's end.
        const unsigned seen = static_cast<unsigned>(len + 16 - n);
        // With n = 40 and len = 32, seen is 8: bytes 24 to 39 are loaded, bit 0 becomes byte 32,
        // and the zeros from bit 8 on stop the name at 40. When len equals n, the shift by 16
        // leaves no bits and the stop is at 0.
        body = BodyMask16(p + n - 16, dots) >> seen;
        dots >>= seen;
      }
      const unsigned stop = ~body & 0xFFFFu;
      // The 16 stands for no stop and keeps the mask below at all sixteen bits.
      const int stopAt = stop != 0 ? __builtin_ctz(stop) : 16;
      dots &= (1u << stopAt) - 1;  // only the dots before the stop belong to the name
      if ((dots & (dots >> 1)) != 0 || ((dots & 1) != 0 && dotBefore)) return 0;
      if (stop != 0) {
        len += static_cast<size_t>(stopAt);
        break;
      }
      len += 16;
      if (len > kMaxMetricNameLen) return 0;
      dotBefore = (dots >> 15) != 0;
    }
  }
#else
  len = BodyRunEnd(p, n, 0);
#endif
  // A trailing dot is checked here because the scans look only for pairs of dots. Zero also
  // arrives here from BodyRunEnd when it met such a pair.
  if (len == 0 || len > kMaxMetricNameLen || p[len - 1] == '.') return 0;
  return len;
}

bool ValidMetricName(std::string_view name) {
  // Zero is the failure value, so without the first test an empty text would match its own length
  // and pass.
  return !name.empty() && LeadingMetricNameLength(name) == name.size();
}

// ---------------------------------------------------------------------------------------
// ObservationVector and CompactVector

std::string ObservationVector::String() const {
  const Points& points = GetPoints();
  std::string out;
  auto it = std::back_inserter(out);
  // The cast makes fmt print the type as its letter; a uint8_t would come out as a number.
  fmt::format_to(it, "Host {}, Name {}, Type {}\n", Host, Name, static_cast<char>(Type));
  for (size_t i = 0; i < points.size(); ++i)
    fmt::format_to(it, "   {:3} {} = {:.6f}\n", i, points[i].Timestamp.sec, points[i].Value);
  return out;
}

CompactVector CompactVector::From(const ObservationVector& v) {
  const Points& points = v.GetPoints();
  SmallPoints store;
  // Reserving first means at most one allocation: one point stays in place, and three go straight
  // to a heap block of four instead of growing through two.
  store.reserve(points.size());
  for (const DataPoint& p : points) store.push_back(p);
  CompactVector c(v.Type);
  c.Assign(std::move(store));
  return c;
}

ObservationVector CompactVector::ToVector(uint64_t host, std::string name) const {
  const SmallPoints& points = GetPoints();
  ObservationVector v(host, std::move(name), Type);
  // Assign skips the ordered insertion and needs ascending seconds without repeats, the order in
  // which a point list hands its points out.
  v.points_.Assign(Points(points.begin(), points.end()));
  return v;
}

// ---------------------------------------------------------------------------------------
// ObservationMatrix

namespace {

// The matrix's first block, and how far its blocks grow (doubling): a small matrix
// stays small, a large one takes its blocks in huge pages, a gigabyte in five hundred.
constexpr size_t kFirstBlockBytes = 16 << 10;
// This caps the doubling only; a single request above it still gets a block of its own size.
constexpr size_t kMaxBlockBytes = core::kHugePageBytes;

}  // namespace

// Entries hold views and pointers into the source's blocks, so a memberwise copy would refer to
// memory this matrix does not own. Each name and point run is stored again here, and the index is
// left to be built by the first Find.
ObservationMatrix::ObservationMatrix(const ObservationMatrix& o) {
  size_t nameBytes = 0;
  for (const MatrixEntry& e : o.entries_) nameBytes += e.name.size();
  Reserve(o.entries_.size(), nameBytes);
  for (const MatrixEntry& e : o.entries_) AddDistinct(e.host, e.name, e.type, e.GetPoints());
}

ObservationMatrix& ObservationMatrix::operator=(const ObservationMatrix& o) {
  // The copy is complete before anything here is replaced, so an exception while copying leaves
  // this matrix as it was.
  if (this != &o) *this = ObservationMatrix(o);
  return *this;
}

ObservationMatrix& ObservationMatrix::operator=(ObservationMatrix&& o) noexcept {
  if (this == &o) return *this;
  // The blocks themselves do not move, so views and pointers in the entries and the index stay
  // good under the new owner. The source must end with no room and no free pointer, or its next
  // allocation would write into blocks it gave away.
  entries_ = std::exchange(o.entries_, {});
  blocks_ = std::exchange(o.blocks_, {});
  free_ = std::exchange(o.free_, nullptr);
  room_ = std::exchange(o.room_, 0);
  nextBlock_ = std::exchange(o.nextBlock_, 0);
  index_ = std::exchange(o.index_, {});
  indexed_ = std::exchange(o.indexed_, 0);
  copies_ = std::move(o.copies_);
  return *this;
}

void ObservationMatrix::NewBlock(size_t bytes) {
  // Sizes run 16 KiB, 32 KiB and so on up to the cap. An oversized request does not speed up the
  // doubling: if the second block must hold 100 KiB it is made that large, yet nextBlock_ stays at
  // 32 KiB and the third block starts from 64 KiB.
  nextBlock_ = nextBlock_ == 0 ? kFirstBlockBytes : std::min(nextBlock_ * 2, kMaxBlockBytes);
  const size_t size = std::max(bytes, nextBlock_);
  const bool mapped = size >= core::kHugePageBytes;
  Block block = mapped
                    ? Block(static_cast<std::byte*>(core::MapHugePages(size)), BlockRelease{size})
                    : Block(new std::byte[size]);
  blocks_.push_back(std::move(block));
  free_ = blocks_.back().get();
  room_ = mapped ? core::HugePagesFor(size) : size;
}

void ObservationMatrix::BlockRelease::operator()(std::byte* block) const noexcept {
  // The deleter carries the size passed to MapHugePages because unmapping needs it; zero marks a
  // block from new[]. Mixing up the two ways of release would corrupt memory.
  if (mapped > 0) {
    core::UnmapHugePages(block, mapped);
  } else {
    delete[] block;
  }
}

// Takes bytes from the front of the current block's free part. Nothing is given back singly: when
// a request does not fit, the rest of the block is left unused, and memory returns only with the
// blocks.
void* ObservationMatrix::Allocate(size_t bytes, size_t align) {
  // An address with remainder 5 for align 8 needs a pad of 3; the outer remainder turns the 8 of
  // an already aligned address into 0.
  size_t pad = (align - reinterpret_cast<uintptr_t>(free_) % align) % align;
  if (pad + bytes > room_) {
    NewBlock(bytes);  // new[] aligns for any fundamental type
    pad = 0;
  }
  std::byte* at = free_ + pad;
  free_ = at + bytes;
  room_ -= pad + bytes;
  return at;
}

std::string_view ObservationMatrix::StoreName(std::string_view name) {
  if (name.empty()) return {};
  char* at = static_cast<char*>(Allocate(name.size(), 1));
  std::memcpy(at, name.data(), name.size());
  return std::string_view(at, name.size());
}

// The room comes back uninitialised, so the caller must fill the points it counts.
DataPoint* ObservationMatrix::StorePoints(size_t n) {
  return static_cast<DataPoint*>(Allocate(n * sizeof(DataPoint), alignof(DataPoint)));
}

void ObservationMatrix::Reserve(size_t keys, size_t nameBytes) {
  entries_.reserve(entries_.size() + keys);
  // Only names are counted, though points are taken from the same room, so adding the announced
  // keys may still open further blocks.
  if (nameBytes > room_) NewBlock(nameBytes);
}

void ObservationMatrix::ShrinkToFit() {
  // Entries may move here, which ends pointers obtained from Find; the index survives because it
  // stores positions. Shrinking waits until less than half is used, so 499 entries in room for
  // 1000 shrink and 500 do not.
  if (entries_.size() < entries_.capacity() / 2) entries_.shrink_to_fit();
}

// Appends without looking the key up, so the caller must know that it is new. A repeated key would
// stay in the entries as a second one that Find does not reach, since the index keeps the first.
// Empty points add no entry.
void ObservationMatrix::AddDistinct(uint64_t host, std::string_view name, uint8_t type,
                                    std::span<const DataPoint> points) {
  if (points.empty()) return;
  if (points.size() > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  // The maps behind Values and Types no longer match, and references handed out earlier end here.
  copies_.reset();
  MatrixEntry e;
  e.host = host;
  e.name = StoreName(name);
  e.type = type;
  e.points = StorePoints(points.size());
  std::copy(points.begin(), points.end(), e.points);
  // No spare room is kept, so the first later append to this key moves its points.
  e.count = e.room = static_cast<uint32_t>(points.size());
  entries_.push_back(e);
}

// Catches the index up with the entries added since the last lookup, so a bulk load through
// AddDistinct pays for hashing only if someone searches. It writes to the index although it is
// const, and therefore so can Find.
void ObservationMatrix::IndexNew() const {
  if (indexed_ == entries_.size()) return;
  index_.reserve(entries_.size());
  for (; indexed_ < entries_.size(); ++indexed_) {
    const MatrixEntry& e = entries_[indexed_];
    // Positions are stored because entries_ may reallocate as it grows; the key's view stays good
    // because names in blocks never move.
    index_.emplace(KeyView{e.host, e.name}, static_cast<uint32_t>(indexed_));
  }
}

// The result points into entries_ and holds until an entry is added or the storage shrinks.
const MatrixEntry* ObservationMatrix::Find(uint64_t host, std::string_view name) const {
  IndexNew();
  auto it = index_.find(KeyView{host, name});
  return it != index_.end() ? &entries_[it->second] : nullptr;
}

MatrixEntry* ObservationMatrix::FindMutable(uint64_t host, std::string_view name) {
  return const_cast<MatrixEntry*>(std::as_const(*this).Find(host, name));
}

void ObservationMatrix::AddObservation(const Observation& o) {
  const DataPoint p = o.GetDataPoint();
  AddPoints(o.GetObservationKey(), o.Type, std::span(&p, 1));
}

// Appends to the entry of the key, or creates it. Points are kept in the order given, with no
// search for an equal second, so callers must bring them ascending: GetObservationVector passes
// them to Assign, which relies on that. The newest type replaces the earlier one.
void ObservationMatrix::AddPoints(const ObservationKey& key, uint8_t type,
                                  std::span<const DataPoint> points) {
  if (points.empty()) return;
  MatrixEntry* e = FindMutable(key.Host, key.Name);
  if (!e) {
    AddDistinct(key.Host, key.Name, type, points);
    return;
  }
  const size_t count = e->count + points.size();
  if (count > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  copies_.reset();
  e->type = type;
  if (count > e->room) {
    // At least doubling keeps repeated single appends cheap: a full entry with room for 4 that
    // gets one more moves to room for 8. The old run stays unused in its block until the matrix
    // releases its blocks.
    const size_t room = std::max(count, size_t{e->room} * 2);
    DataPoint* moved = StorePoints(room);
    std::copy(e->points, e->points + e->count, moved);
    e->points = moved;
    // Doubling can exceed 32 bits; recording less room than was taken only leaves some of it
    // unused.
    e->room = static_cast<uint32_t>(std::min<size_t>(room, std::numeric_limits<uint32_t>::max()));
  }
  std::copy(points.begin(), points.end(), e->points + e->count);
  e->count = static_cast<uint32_t>(count);
}

// Builds owning copies of all entries once and keeps them until AddDistinct or AddPoints drops
// them. They are stored only when complete, so an exception midway leaves no partial maps behind.
const ObservationMatrix::Copies& ObservationMatrix::BuildCopies() const {
  if (copies_) return *copies_;
  auto copies = std::make_unique<Copies>();
  copies->values.reserve(entries_.size());
  copies->types.reserve(entries_.size());
  for (const MatrixEntry& e : entries_) {
    const std::span<const DataPoint> points = e.GetPoints();
    copies->values.emplace(e.Key(), Points(points.begin(), points.end()));
    copies->types.emplace(e.Key(), e.type);
  }
  copies_ = std::move(copies);
  return *copies_;
}

const absl::flat_hash_map<ObservationKey, Points>& ObservationMatrix::Values() const {
  return BuildCopies().values;
}

const absl::flat_hash_map<ObservationKey, uint8_t>& ObservationMatrix::Types() const {
  return BuildCopies().types;
}

std::vector<ObservationKey> ObservationMatrix::GetObservationKeys() const {
  std::vector<ObservationKey> keys;
  keys.reserve(entries_.size());
  for (const MatrixEntry& e : entries_) keys.push_back(e.Key());
  return keys;
}

// An unknown key gives a vector with type 0 and no points, not an error.
ObservationVector ObservationMatrix::GetObservationVector(const ObservationKey& key) const {
  ObservationVector v(key.Host, key.Name, 0);
  if (const MatrixEntry* e = Find(key.Host, key.Name)) {
    v.Type = e->type;
    const std::span<const DataPoint> points = e->GetPoints();
    v.points_.Assign(Points(points.begin(), points.end()));
  }
  return v;
}

// ---------------------------------------------------------------------------------------
// Deriver and Counter

double Deriver::Derivative(double value, core::Ts ts) const {
  // A zero PrevTs means there is no earlier sample. Requiring time to advance also keeps the
  // divisor above zero and the unsigned subtraction from wrapping, and a fallen value counts as a
  // restart with rate 0. From 100 at second 50 to 160 at second 80 the rate is 60 / 30 = 2.
  if (PrevTs.sec == 0 || !(PrevTs < ts) || value < PrevVal) return 0;
  return (value - PrevVal) / static_cast<double>(ts.sec - PrevTs.sec);
}

double Deriver::Add(double value, core::Ts ts) {
  // The rate must be taken before the sample replaces the previous one. The replacement happens
  // even when the rate is 0, so after a restart the next rate is measured from the new, lower
  // value.
  const double rate = Derivative(value, ts);
  PrevVal = value;
  PrevTs = ts;
  return rate;
}

void Counter::Add(double value, core::Ts ts) {
  // The base starts at 0 at the time of the first Add, so the first value itself counts towards
  // the rate: Add(30) at second 100 and Derivative at 110 give 3.
  if (!deriver_) deriver_ = Deriver{0, ts};
  if (std::isfinite(counter_ + value) && std::isfinite(deriver_->PrevVal)) {
    counter_ += value;
    return;
  }
  if (!std::isfinite(value)) return;
  // The total would overflow, or the state is not finite, so the counter is restarted from what it
  // gained since the base, with the base at 0. With total 1.7e308, base 1.6e308 and value 0.2e308,
  // the new total is 0.3e308: the difference that Derivative sees is still 0.1e308 + 0.2e308.
  double sinceBase = counter_ - deriver_->PrevVal;
  if (!std::isfinite(sinceBase)) sinceBase = 0;
  if (!std::isfinite(sinceBase + value)) return;
  counter_ = sinceBase + value;
  deriver_->PrevVal = 0;
}

double Counter::Derivative(core::Ts ts) {
  if (!deriver_) deriver_ = Deriver();
  // Adding the total also makes it the new base, so each call measures from the one before; asking
  // twice for the same second gives 0 the second time.
  return deriver_->Add(counter_, ts);
}

// ---------------------------------------------------------------------------------------
// Binary forms

namespace {

constexpr char kMalformedRecord[] = "malformed binary record";
constexpr char kTrailingBytes[] = "trailing bytes after binary record";
constexpr char kNotRecord[] = "not a record: ";
constexpr char kMissingField[] = "missing field: ";
constexpr char kDuplicateField[] = "duplicate field: ";
constexpr char kWrongType[] = "wrong type: ";
constexpr char kOutOfRange[] = "value out of range: ";
constexpr char kPointsOutOfOrder[] = "points out of order: ";
constexpr size_t kMaxRecordDepth = 16;
constexpr double kTwoTo64 = 18446744073709551616.0;

// Where a value sits in its record ("Private.Points[3].Value"): a chain of stack frames,
// turned into text only for an error, so that reading costs no allocation.
struct Where {
  const Where* parent = nullptr;
  std::string_view name;  // member name; empty for an array element
  size_t index = 0;       // array element index

  void Append(std::string& out) const {
    // The root has no parent and adds no text, so an error about the record as a whole has an
    // empty path, which FieldError shows as ".".
    if (!parent) return;
    parent->Append(out);
    if (name.empty()) {
      out.push_back('[');
      out += std::to_string(index);
      out.push_back(']');
    } else {
      if (!out.empty()) out.push_back('.');
      out.append(name);
    }
  }
};

core::Error FieldError(const char* what, const Where& at) {
  std::string path;
  at.Append(path);
  return core::Error(what + (path.empty() ? std::string(".") : path));
}

bool IsKey(const msgpack::object& k, std::string_view name) {
  return k.type == msgpack::type::STR && std::string_view(k.via.str.ptr, k.via.str.size) == name;
}

// Reads a 64-bit float: any float, or an integer that a double holds exactly.
core::Error ReadFloat(const msgpack::object& o, const Where& at, double& out) {
  switch (o.type) {
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      out = o.via.f64;
      return core::Error();
    case msgpack::type::POSITIVE_INTEGER: {
      // Converting back exposes rounding: 2^53 + 1 becomes 2^53 as a double, differs from the
      // input and is refused.
      const double d = static_cast<double>(o.via.u64);
      // d may round up to 2^64, which no uint64_t holds.
      if (d >= kTwoTo64 || static_cast<uint64_t>(d) != o.via.u64)
        return FieldError(kOutOfRange, at);
      out = d;
      return core::Error();
    }
    case msgpack::type::NEGATIVE_INTEGER: {
      const double d = static_cast<double>(o.via.i64);  // within [-2^63, 0): converts back
      if (static_cast<int64_t>(d) != o.via.i64) return FieldError(kOutOfRange, at);
      out = d;
      return core::Error();
    }
    default:
      return FieldError(kWrongType, at);
  }
}

core::Error ReadUint(const msgpack::object& o, const Where& at, uint64_t max, uint64_t& out) {
  if (o.type == msgpack::type::NEGATIVE_INTEGER) return FieldError(kOutOfRange, at);
  if (o.type != msgpack::type::POSITIVE_INTEGER) return FieldError(kWrongType, at);
  if (o.via.u64 > max) return FieldError(kOutOfRange, at);
  out = o.via.u64;
  return core::Error();
}

// The members of one record, looked up by name.
class RecordFields {
 public:
  RecordFields(const msgpack::object& rec, const Where& at) : rec_(rec), at_(at) {}

  // Stores member `name` in *out; with `optional`, nullptr when it is absent.
  core::Error Get(std::string_view name, const msgpack::object** out, bool optional = false) const {
    if (rec_.type != msgpack::type::MAP) return FieldError(kNotRecord, at_);
    *out = nullptr;
    const msgpack::object_kv* kv = rec_.via.map.ptr;
    // The scan goes on after a match so that a second member of the same name is reported instead
    // of silently losing to the first. Members with other names are ignored.
    for (uint32_t i = 0; i < rec_.via.map.size; ++i) {
      if (!IsKey(kv[i].key, name)) continue;
      if (*out) return FieldError(kDuplicateField, Where{&at_, name});
      *out = &kv[i].val;
    }
    if (!*out && !optional) return FieldError(kMissingField, Where{&at_, name});
    return core::Error();
  }
  core::Error Float(std::string_view name, double& out) const {
    const msgpack::object* o = nullptr;
    // A default core::Error means success and tests false, so this returns early only on failure.
    if (core::Error e = Get(name, &o)) return e;
    return ReadFloat(*o, Where{&at_, name}, out);
  }
  core::Error Uint(std::string_view name, uint64_t max, uint64_t& out) const {
    const msgpack::object* o = nullptr;
    if (core::Error e = Get(name, &o)) return e;
    return ReadUint(*o, Where{&at_, name}, max, out);
  }
  core::Error Time(std::string_view name, core::Ts& out) const {
    uint64_t v = 0;
    if (core::Error e = Uint(name, std::numeric_limits<uint32_t>::max(), v)) return e;
    out = core::Ts(static_cast<uint32_t>(v));
    return core::Error();
  }
  // Member `name`, which must itself be a record.
  core::Error Record(std::string_view name, const msgpack::object** out) const {
    if (core::Error e = Get(name, out)) return e;
    if ((*out)->type != msgpack::type::MAP) return FieldError(kNotRecord, Where{&at_, name});
    return core::Error();
  }

 private:
  // Both are references, so the record and its Where must outlive this object; passing a temporary
  // Where to a named RecordFields would leave it dangling.
  const msgpack::object& rec_;
  const Where& at_;
};

core::Error ReadDeriver(const msgpack::object& obj, const Where& at, Deriver& out) {
  const msgpack::object* priv = nullptr;
  if (core::Error e = RecordFields(obj, at).Record("Private", &priv)) return e;
  const Where privAt{&at, "Private"};
  RecordFields r(*priv, privAt);
  // Reading into a local keeps out unchanged when a later field fails.
  Deriver d;
  if (core::Error e = r.Float("PrevVal", d.PrevVal)) return e;
  if (core::Error e = r.Time("PrevTs", d.PrevTs)) return e;
  out = d;
  return core::Error();
}

core::Error ReadPoints(const msgpack::object& arr, const Where& at, ObservationVector& v) {
  if (arr.type != msgpack::type::ARRAY) return FieldError(kWrongType, at);
  v.Reserve(arr.via.array.size);
  for (uint32_t i = 0; i < arr.via.array.size; ++i) {
    const Where pointAt{&at, {}, i};
    RecordFields r(arr.via.array.ptr[i], pointAt);
    DataPoint p;
    if (core::Error e = r.Float("Value", p.Value)) return e;
    if (core::Error e = r.Time("Timestamp", p.Timestamp)) return e;
    const Points& have = v.GetPoints();
    // Equal seconds are refused as well: for 10, 20, 20 the error names
    // Private.Points[2].Timestamp. AddDataPoint would otherwise overwrite the earlier value
    // without a word.
    if (!have.empty() && !(have.back().Timestamp < p.Timestamp))
      return FieldError(kPointsOutOfOrder, Where{&pointAt, "Timestamp"});
    v.AddDataPoint(p.Value, p.Timestamp);  // appends: the seconds ascend
  }
  return core::Error();
}

// Parses exactly one MessagePack value from `bytes` and hands it to `unpack`.
template <class T, class Unpack>
core::Error UnmarshalWith(std::string_view bytes, T& out, Unpack unpack) {
  msgpack::object_handle oh;
  size_t off = 0;
  try {
    // Parsing stops after one value and leaves in off the number of bytes used. Truncated, empty
    // or over-limit input makes msgpack throw, which becomes an error value here; exceptions from
    // unpack below are not caught.
    oh = msgpack::unpack(bytes.data(), bytes.size(), off, nullptr, nullptr,
                         BinaryUnpackLimit(bytes.size()));
  } catch (const std::exception&) {
    return core::Error(kMalformedRecord);
  }
  if (off != bytes.size()) return core::Error(kTrailingBytes);
  return unpack(oh.get(), out);
}

// A packer stream appending to a string.
struct StringSink {
  std::string* out;
  void write(const char* data, size_t n) { out->append(data, n); }
};

template <class T, class Pack>
std::string MarshalWith(const T& value, Pack pack) {
  std::string out;
  StringSink sink{&out};
  msgpack::packer<StringSink> pk(sink);
  pack(pk, value);
  return out;
}

}  // namespace

// Bounding counts by the input size makes a short input that announces a huge array fail before
// memory is taken for it. A map entry needs a byte each for key and value, hence the half: 10
// bytes allow 5 entries.
msgpack::unpack_limit BinaryUnpackLimit(size_t size) {
  // Every array element, map entry and string byte takes at least one input byte.
  return msgpack::unpack_limit(size, size / 2, size, size, size, kMaxRecordDepth);
}

core::Error UnpackDeriver(const msgpack::object& obj, Deriver& out) {
  return ReadDeriver(obj, Where{}, out);
}

core::Error UnpackCounter(const msgpack::object& obj, Counter& out) {
  const Where top;
  const msgpack::object* priv = nullptr;
  if (core::Error e = RecordFields(obj, top).Record("Private", &priv)) return e;
  const Where privAt{&top, "Private"};
  RecordFields r(*priv, privAt);
  double total = 0;
  if (core::Error e = r.Float("Counter", total)) return e;
  const msgpack::object* dobj = nullptr;
  if (core::Error e = r.Get("Deriver", &dobj, /*optional=*/true)) return e;
  std::optional<Deriver> deriver;
  // An absent member and a nil one both mean a counter without a base yet.
  if (dobj && dobj->type != msgpack::type::NIL) {
    deriver.emplace();
    if (core::Error e = ReadDeriver(*dobj, Where{&privAt, "Deriver"}, *deriver)) return e;
  }
  out = Counter(total, deriver);
  return core::Error();
}

core::Error UnpackVector(const msgpack::object& obj, ObservationVector& out) {
  const Where top;
  RecordFields r(obj, top);
  const msgpack::object* pub = nullptr;
  const msgpack::object* priv = nullptr;
  if (core::Error e = r.Record("Public", &pub)) return e;
  if (core::Error e = r.Record("Private", &priv)) return e;

  const Where pubAt{&top, "Public"};
  RecordFields p(*pub, pubAt);
  uint64_t host = 0;
  uint64_t type = 0;
  const msgpack::object* name = nullptr;
  if (core::Error e = p.Uint("Host", std::numeric_limits<uint64_t>::max(), host)) return e;
  if (core::Error e = p.Get("Name", &name)) return e;
  if (name->type != msgpack::type::STR) return FieldError(kWrongType, Where{&pubAt, "Name"});
  // The limit of 255 makes the narrowing cast below lossless; any byte is accepted, not just the
  // known type letters.
  if (core::Error e = p.Uint("Type", std::numeric_limits<uint8_t>::max(), type)) return e;

  ObservationVector v(host, std::string(name->via.str.ptr, name->via.str.size),
                      static_cast<uint8_t>(type));
  const Where privAt{&top, "Private"};
  const msgpack::object* points = nullptr;
  if (core::Error e = RecordFields(*priv, privAt).Get("Points", &points)) return e;
  if (core::Error e = ReadPoints(*points, Where{&privAt, "Points"}, v)) return e;
  out = std::move(v);
  return core::Error();
}

std::string ObservationVector::MarshalBinary() const {
  return MarshalWith(*this, [](auto& pk, const ObservationVector& v) { PackVector(pk, v); });
}

// On an error this vector keeps its former contents, because UnpackVector fills a local one and
// moves it out last.
core::Error ObservationVector::UnmarshalBinary(std::string_view bytes) {
  return UnmarshalWith(bytes, *this, UnpackVector);
}

std::string Deriver::MarshalBinary() const {
  return MarshalWith(*this, [](auto& pk, const Deriver& d) { PackDeriver(pk, d); });
}

core::Error Deriver::UnmarshalBinary(std::string_view bytes) {
  return UnmarshalWith(bytes, *this, UnpackDeriver);
}

std::string Counter::MarshalBinary() const {
  return MarshalWith(*this, [](auto& pk, const Counter& c) { PackCounter(pk, c); });
}

core::Error Counter::UnmarshalBinary(std::string_view bytes) {
  return UnmarshalWith(bytes, *this, UnpackCounter);
}

}  // namespace plx::metric
