/*
 * Turns a RawProfile into the serialised profile message and compresses it. SerializeProfile walks
 * the samples, and the first time an address turns up it is symbolised and written as a location,
 * with a function if the name is new; later frames only reuse the id. Texts are stored as indexes
 * into one shared string table, so everything that may add a text has to run before the table is
 * written. Locations and functions collect in writers of their own and are joined to the samples
 * at the end.
 */
#include "prof/encode.h"

#include <unordered_map>

#include "compress/gzip.h"
#include "prof/proto_writer.h"

namespace plx::prof {

namespace {

// Field numbers of the published profile message definitions.
namespace profile_field {
// Readers match fields by these numbers and not by name, so a changed number makes them skip or
// misread the field.
constexpr int kSampleType = 1;
constexpr int kSample = 2;
constexpr int kMapping = 3;
constexpr int kLocation = 4;
constexpr int kFunction = 5;
constexpr int kStringTable = 6;
constexpr int kTimeNanos = 9;
constexpr int kDurationNanos = 10;
constexpr int kPeriodType = 11;
constexpr int kPeriod = 12;
constexpr int kDefaultSampleType = 14;
}  // namespace profile_field
namespace value_type_field {
constexpr int kType = 1;
constexpr int kUnit = 2;
}  // namespace value_type_field
namespace sample_field {
constexpr int kLocationId = 1;
constexpr int kValue = 2;
constexpr int kLabel = 3;
}  // namespace sample_field
namespace label_field {
constexpr int kKey = 1;
constexpr int kStr = 2;
}  // namespace label_field
namespace mapping_field {
constexpr int kId = 1;
constexpr int kMemoryStart = 2;
constexpr int kMemoryLimit = 3;
constexpr int kFileOffset = 4;
constexpr int kFilename = 5;
constexpr int kBuildId = 6;
constexpr int kHasFunctions = 7;
}  // namespace mapping_field
namespace location_field {
constexpr int kId = 1;
constexpr int kMappingId = 2;
constexpr int kAddress = 3;
constexpr int kLine = 4;
}  // namespace location_field
namespace line_field {
constexpr int kFunctionId = 1;
}  // namespace line_field
namespace function_field {
constexpr int kId = 1;
constexpr int kName = 2;
constexpr int kSystemName = 3;
}  // namespace function_field

// The string table: index 0 is always the empty string.
class Strings {
 public:
  // Runs before any other text can be added, which is what reserves index 0.
  Strings() { Index(""); }
  int64_t Index(const std::string& s) {
    // The table's size is the slot the push_back below fills, so map and table stay in step. After
    // the empty string, "samples" gets 1 and "count" 2; asking for "count" again returns 2 and
    // adds nothing.
    auto [it, fresh] = index_.try_emplace(s, static_cast<int64_t>(table_.size()));
    if (fresh) table_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& table() const { return table_; }

 private:
  std::unordered_map<std::string, int64_t> index_;
  std::vector<std::string> table_;
};

ProtoWriter ValueTypeMessage(const ValueType& v, Strings& strings) {
  ProtoWriter w;
  w.Int64(value_type_field::kType, strings.Index(v.type));
  w.Int64(value_type_field::kUnit, strings.Index(v.unit));
  return w;
}

}  // namespace

std::string SerializeProfile(const RawProfile& p, Symbolizer& symbols) {
  Strings strings;
  ProtoWriter out;
  ProtoWriter part;

  for (const ValueType& t : p.sampleTypes)
    out.Message(profile_field::kSampleType, ValueTypeMessage(t, strings));

  std::unordered_map<uintptr_t, uint64_t> locationIds;  // looked-up address → id
  std::unordered_map<std::string, uint64_t> functionIds;
  ProtoWriter locations;
  ProtoWriter functions;
  std::vector<bool> mappingUsed(symbols.Mappings().size());
  std::vector<uint64_t> ids;

  for (const RawSample& s : p.samples) {
    ids.clear();
    for (size_t i = 0; i < s.stack.size(); ++i) {
      // A call can be the last instruction of its function, and its return address then already
      // belongs to whatever follows. A caller frame of 0x4010 is looked up as 0x400f, while the
      // same value as first frame stays 0x4010 and gets a location of its own.
      const uintptr_t addr = i == 0 ? s.stack[i] : s.stack[i] - 1;
      // Ids run 1, 2, 3 in order of first sight, as the format keeps 0 for "none". For a known
      // address the offered id is ignored and the stored one is used.
      auto [it, fresh] = locationIds.try_emplace(addr, locationIds.size() + 1);
      ids.push_back(it->second);
      if (!fresh) continue;
      const Symbol& sym = symbols.Lookup(addr);
      // The same writer serves locations, samples and mappings in turn, so each use has to clear
      // it first. Locations are finished inside this loop, before the sample itself is begun.
      part.Clear();
      part.Uint64(location_field::kId, it->second);
      // A negative index means no mapping was found, and the field is left out. Index 0 is written
      // as id 1, matching the ids in the mapping loop below.
      if (sym.mapping >= 0) {
        part.Uint64(location_field::kMappingId, static_cast<uint64_t>(sym.mapping) + 1);
        mappingUsed[static_cast<size_t>(sym.mapping)] = true;
      }
      part.Uint64(location_field::kAddress, addr);
      // A location without a name keeps its address and gets no line entry.
      if (!sym.name.empty()) {
        // Keyed by the name alone: when symbols share a name, the first one seen supplies the
        // system name.
        auto [fit, newFunction] = functionIds.try_emplace(sym.name, functionIds.size() + 1);
        if (newFunction) {
          ProtoWriter f;
          f.Uint64(function_field::kId, fit->second);
          f.Int64(function_field::kName, strings.Index(sym.name));
          f.Int64(function_field::kSystemName, strings.Index(sym.systemName));
          functions.Message(profile_field::kFunction, f);
        }
        ProtoWriter line;
        line.Uint64(line_field::kFunctionId, fit->second);
        part.Message(location_field::kLine, line);
      }
      locations.Message(profile_field::kLocation, part);
    }
    part.Clear();
    // The ids are in the order of the stack, one per frame, so a recursive function's id may
    // repeat.
    part.PackedUint64(sample_field::kLocationId, ids);
    part.PackedInt64(sample_field::kValue, s.values);
    for (const auto& [key, value] : s.labels) {
      ProtoWriter label;
      label.Int64(label_field::kKey, strings.Index(key));
      label.Int64(label_field::kStr, strings.Index(value));
      part.Message(sample_field::kLabel, label);
    }
    out.Message(profile_field::kSample, part);
  }

  // Mapping ids are the mapping's index + 1; only mappings some location uses are written.
  const std::vector<Mapping>& mappings = symbols.Mappings();
  // Has to follow the sample loop, since mappingUsed is complete only when every address has been
  // looked up.
  for (size_t i = 0; i < mappings.size(); ++i) {
    if (!mappingUsed[i]) continue;
    const Mapping& m = mappings[i];
    part.Clear();
    part.Uint64(mapping_field::kId, i + 1);
    part.Uint64(mapping_field::kMemoryStart, m.start);
    part.Uint64(mapping_field::kMemoryLimit, m.limit);
    part.Uint64(mapping_field::kFileOffset, m.fileOffset);
    part.Int64(mapping_field::kFilename, strings.Index(m.file));
    part.Int64(mapping_field::kBuildId, strings.Index(m.buildId));
    // Names were resolved here; readers need not look for the binary to symbolise.
    part.Bool(mapping_field::kHasFunctions, true);
    out.Message(profile_field::kMapping, part);
  }
  // Fields may come in any order; the string table goes last, once every text is in it.
  std::string message = out.Take() + locations.data() + functions.data();

  ProtoWriter tail;
  // These two still add texts, so they come before the table is written; an index handed out later
  // would point past its end.
  ProtoWriter periodType = ValueTypeMessage(p.periodType, strings);
  const int64_t defaultType = p.defaultSampleType.empty() ? 0 : strings.Index(p.defaultSampleType);
  // A text's position is its index, so the table is written in order and without gaps.
  for (const std::string& s : strings.table()) tail.Bytes(profile_field::kStringTable, s);
  tail.Int64(profile_field::kTimeNanos, p.timeNanos);
  tail.Int64(profile_field::kDurationNanos, p.durationNanos);
  tail.Message(profile_field::kPeriodType, periodType);
  tail.Int64(profile_field::kPeriod, p.period);
  tail.Int64(profile_field::kDefaultSampleType, defaultType);
  // Serialised pieces of one protocol-buffer message can simply be joined, so the string table may
  // follow the samples that refer to it.
  return message + tail.data();
}

core::Result<std::string> EncodeProfile(const RawProfile& p, Symbolizer& symbols) {
  std::string message = SerializeProfile(p, symbols);
  // The whole message is built in memory and compressed in one call, so a failure returns an error
  // and no partial profile.
  core::Result<std::string> gz = compress::Gzip(message, compress::kDefaultLevel);
  if (!gz.ok()) return gz.error().Wrap("prof: compressing profile");
  return gz;
}

}  // namespace plx::prof
