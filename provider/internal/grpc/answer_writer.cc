#include "provider/internal/grpc/answer_writer.h"

#include <google/protobuf/struct.pb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "provider/internal/grpc/library.pb.h"

namespace provider::convert {
namespace {

// The field numbers written, from the generated schema.
using Answer = pb::ProviderEvaluateResponse;
constexpr int kMatched = Answer::kMatchedFieldNumber;
constexpr int kIncidents = Answer::kIncidentContextsFieldNumber;
constexpr int kTemplateContext = Answer::kTemplateContextFieldNumber;
using Incident = pb::IncidentContext;
constexpr int kFileURI = Incident::kFileURIFieldNumber;
constexpr int kEffort = Incident::kEffortFieldNumber;
constexpr int kCodeLocation = Incident::kCodeLocationFieldNumber;
constexpr int kLineNumber = Incident::kLineNumberFieldNumber;
constexpr int kVariables = Incident::kVariablesFieldNumber;
constexpr int kLinks = Incident::kLinksFieldNumber;
constexpr int kDependency = Incident::kIsDependencyIncidentFieldNumber;
constexpr int kStart = pb::Location::kStartPositionFieldNumber;
constexpr int kEnd = pb::Location::kEndPositionFieldNumber;
constexpr int kLine = pb::Position::kLineFieldNumber;
constexpr int kCharacter = pb::Position::kCharacterFieldNumber;
constexpr int kURL = pb::ExternalLink::kUrlFieldNumber;
constexpr int kTitle = pb::ExternalLink::kTitleFieldNumber;
constexpr int kStructFields = google::protobuf::Struct::kFieldsFieldNumber;
constexpr int kStringValue = google::protobuf::Value::kStringValueFieldNumber;
// A map entry is a message of its own with the key as field 1 and the value
// as field 2, whatever the map.
constexpr int kMapKey = 1, kMapValue = 2;

// Protobuf writes the fields of a message in the order of their numbers; so
// does the writer, for the bytes to be the same.
static_assert(kMatched < kIncidents && kIncidents < kTemplateContext);
static_assert(kFileURI < kEffort && kEffort < kCodeLocation && kCodeLocation < kLineNumber &&
              kLineNumber < kVariables && kVariables < kLinks && kLinks < kDependency);
static_assert(kStart < kEnd && kLine < kCharacter && kURL < kTitle && kMapKey < kMapValue);

constexpr char kVarint = 0, kFixed64 = 1, kLength = 2;
// A field's tag, (number << 3) | wire type, in the one byte every number
// below 16 takes; a larger number would need a longer tag and sizes of it.
template <int Number>
constexpr char tag(char type) {
  static_assert(Number > 0 && Number < 16, "a field number from 16 on takes a longer tag");
  return static_cast<char>(Number << 3 | type);
}

size_t varintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}
// A length-delimited field holding size bytes, its tag included.
size_t lengthField(size_t size) { return 1 + varintSize(size) + size; }

// A string as the wire takes it: ill-formed UTF-8 made valid.
class wireText {
 public:
  explicit wireText(const std::string& s) : view_(s) {
    if (!base::IsValidUTF8(s)) {
      fixed_ = base::ToValidUTF8(s);
      view_ = fixed_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  std::string_view view_;
  std::string fixed_;
};

// Appends to a string whose capacity was reserved beforehand, so no append
// moves it (and nothing is written twice, as zero-filling it first would).
class writer {
 public:
  explicit writer(std::string* out) : out_(out) {}
  void byte(char c) { out_->push_back(c); }
  void varint(uint64_t v) {
    char buf[10];
    size_t n = 0;
    for (; v >= 0x80; v >>= 7) buf[n++] = static_cast<char>(v | 0x80);
    buf[n++] = static_cast<char>(v);
    out_->append(buf, n);
  }
  template <int Number>
  void lengthHeader(size_t size) {
    byte(tag<Number>(kLength));
    varint(size);
  }
  template <int Number>
  void bytes(std::string_view s) {
    lengthHeader<Number>(s.size());
    out_->append(s.data(), s.size());
  }
  template <int Number>
  void varintField(uint64_t v) {
    byte(tag<Number>(kVarint));
    varint(v);
  }
  // A double field of proto3: left out when its bits are all zero (so -0.0 is
  // written, as protobuf does).
  template <int Number>
  void number(double d) {
    uint64_t raw;
    std::memcpy(&raw, &d, sizeof raw);
    if (raw == 0) return;
    char buf[9];
    buf[0] = tag<Number>(kFixed64);
    for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<char>(raw >> (8 * i));
    out_->append(buf, sizeof buf);
  }

 private:
  std::string* out_;
};

// Has the kernel map the pages of [p, p + size) in one call. A large answer
// lands on memory fresh from the system (what the last one freed was handed
// back); touched page by page, every page would cost a fault of its own.
void prefault(char* p, size_t size) {
#ifdef MADV_POPULATE_WRITE
  static const uintptr_t kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(kPage - 1);
  // Only a hint: without it (an older kernel) the pages come one fault at a
  // time, as they would anyway.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

size_t numberSize(double d) {
  uint64_t raw;
  std::memcpy(&raw, &d, sizeof raw);
  return raw == 0 ? 0 : 9;
}

// Whether s is UTF-8; the texts of an answer are URIs, ASCII as a rule, so
// eight bytes are looked at a time until one is not.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  for (uint64_t word; i + sizeof word <= s.size(); i += sizeof word) {
    std::memcpy(&word, s.data() + i, sizeof word);
    if (word & 0x8080808080808080ull) break;
  }
  for (; i < s.size(); ++i) {
    // What comes before is ASCII: a sequence starts here.
    if (static_cast<unsigned char>(s[i]) >= 0x80) return base::IsValidUTF8(s.substr(i));
  }
  return true;
}

using stringPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// Struct{fields: map<string, Value>} of a map whose values are all strings:
// each entry {key, value: Value{string_value}}, key and value
// always written, the Value's string too (a oneof member is present even
// when empty). A map is either a record's AnyMap or a view's pairs.
bool writableMap(const AnyMap& m) {
  for (const auto& [k, v] : m) {
    if (!validUTF8(k) || !v.is_string()) return false;
    if (!validUTF8(v.get_ref<const std::string&>())) return false;
  }
  return true;
}
bool writableMap(const stringPairs& m) {
  for (const auto& [k, v] : m) {
    if (!validUTF8(k) || !validUTF8(v)) return false;
  }
  return true;
}
std::string_view text(const nlohmann::json& v) { return v.get_ref<const std::string&>(); }
std::string_view text(std::string_view v) { return v; }
size_t entrySize(std::string_view k, std::string_view v) {
  return lengthField(k.size()) + lengthField(lengthField(v.size()));
}
template <typename Map>
size_t structSize(const Map& m) {
  size_t n = 0;
  for (const auto& [k, v] : m) n += lengthField(entrySize(k, text(v)));
  return n;
}
template <int Number, typename Map>
void writeStruct(writer& w, const Map& m, size_t size) {
  w.lengthHeader<Number>(size);
  for (const auto& [k, v] : m) {
    const std::string_view value = text(v);
    w.lengthHeader<kStructFields>(entrySize(k, value));
    w.bytes<kMapKey>(k);
    w.lengthHeader<kMapValue>(lengthField(value.size()));
    w.bytes<kStringValue>(value);
  }
}

size_t positionSize(const Position& p) { return numberSize(p.Line) + numberSize(p.Character); }
size_t locationSize(const Location& l) {
  return lengthField(positionSize(l.StartPosition)) + lengthField(positionSize(l.EndPosition));
}
template <int Number>
void writePosition(writer& w, const Position& p) {
  w.lengthHeader<Number>(positionSize(p));
  w.number<kLine>(p.Line);
  w.number<kCharacter>(p.Character);
}

// One incident's fields, from a record or a view alike: every incident is
// measured and written by the same code.
struct fields {
  std::string_view uri;
  std::optional<int64_t> effort;
  std::optional<int64_t> line;
  const Location* location = nullptr;
  const AnyMap* recordVariables = nullptr;  // one of these two
  const stringPairs* viewVariables = nullptr;
  const std::vector<ExternalLinks>* links = nullptr;
  bool dependency = false;
};

fields of(const IncidentContext& in) {
  return {in.FileURI,    in.Effort, in.LineNumber, in.CodeLocation ? &*in.CodeLocation : nullptr,
          &in.Variables, nullptr,   &in.Links,     in.IsDependencyIncident};
}
fields of(const IncidentView& in) {
  return {in.FileURI, std::nullopt,  in.LineNumber, in.CodeLocation ? &*in.CodeLocation : nullptr,
          nullptr,    &in.Variables, nullptr,       false};
}

// The sizes of one incident's parts, found before it is written.
struct incidentSizes {
  size_t location = 0;
  size_t variables = 0;
  size_t total = 0;
  bool uriValid = true;  // the file URI is UTF-8 as it stands
};

incidentSizes measure(const fields& in) {
  incidentSizes s;
  if (!in.uri.empty()) {
    s.uriValid = validUTF8(in.uri);
    s.total += lengthField(s.uriValid ? in.uri.size() : base::ToValidUTF8(in.uri).size());
  }
  if (in.effort) s.total += 1 + varintSize(static_cast<uint64_t>(*in.effort));
  if (in.location) {
    s.location = locationSize(*in.location);
    s.total += lengthField(s.location);
  }
  if (in.line) s.total += 1 + varintSize(static_cast<uint64_t>(*in.line));
  s.variables =
      in.recordVariables ? structSize(*in.recordVariables) : structSize(*in.viewVariables);
  s.total += lengthField(s.variables);
  if (in.links) {
    for (const ExternalLinks& l : *in.links) {
      size_t link = 0;
      if (!l.URL.empty()) link += lengthField(wireText(l.URL).view().size());
      if (!l.Title.empty()) link += lengthField(wireText(l.Title).view().size());
      s.total += lengthField(link);
    }
  }
  if (in.dependency) s.total += 2;
  return s;
}

void writeIncident(writer& w, const fields& in, const incidentSizes& s) {
  w.lengthHeader<kIncidents>(s.total);
  if (s.uriValid) {
    if (!in.uri.empty()) w.bytes<kFileURI>(in.uri);
  } else {
    w.bytes<kFileURI>(base::ToValidUTF8(in.uri));
  }
  if (in.effort) w.varintField<kEffort>(static_cast<uint64_t>(*in.effort));
  if (in.location) {
    w.lengthHeader<kCodeLocation>(s.location);
    writePosition<kStart>(w, in.location->StartPosition);
    writePosition<kEnd>(w, in.location->EndPosition);
  }
  if (in.line) w.varintField<kLineNumber>(static_cast<uint64_t>(*in.line));
  if (in.recordVariables) {
    writeStruct<kVariables>(w, *in.recordVariables, s.variables);
  } else {
    writeStruct<kVariables>(w, *in.viewVariables, s.variables);
  }
  if (in.links) {
    for (const ExternalLinks& l : *in.links) {
      const wireText url(l.URL), title(l.Title);
      size_t link = 0;
      if (!l.URL.empty()) link += lengthField(url.view().size());
      if (!l.Title.empty()) link += lengthField(title.view().size());
      w.lengthHeader<kLinks>(link);
      if (!l.URL.empty()) w.bytes<kURL>(url.view());
      if (!l.Title.empty()) w.bytes<kTitle>(title.view());
    }
  }
  if (in.dependency) w.varintField<kDependency>(1);
}

// Calls fn(fields) for every incident of the answer, records first, until
// fn answers false; false then.
template <typename Fn>
bool forEachIncident(const ProviderEvaluateResponse& resp, Fn fn) {
  for (const IncidentContext& in : resp.Incidents) {
    if (!fn(of(in))) return false;
  }
  if (!resp.Found) return true;
  IncidentView v;
  for (size_t i = 0; i < resp.Found->Size(); ++i) {
    resp.Found->View(i, &v);
    if (!fn(of(v))) return false;
  }
  return true;
}

}  // namespace

bool AppendEvaluateResponseWire(const ProviderEvaluateResponse& resp, std::string* out) {
  if (!writableMap(resp.TemplateContext)) return false;
  // Sizes first, so that the buffer is made once; each incident is measured
  // again as it is written, which costs less than keeping every size. The
  // maps are checked on the way.
  size_t total = resp.Matched ? 2 : 0;
  const bool writable = forEachIncident(resp, [&total](const fields& in) {
    if (in.recordVariables ? !writableMap(*in.recordVariables) : !writableMap(*in.viewVariables)) {
      return false;
    }
    total += lengthField(measure(in).total);
    return true;
  });
  if (!writable) return false;
  const size_t templateSize = structSize(resp.TemplateContext);
  total += lengthField(templateSize);

  const size_t at = out->size();
  out->reserve(at + total);
  constexpr size_t kPrefaultFrom = 1 << 20;
  if (total >= kPrefaultFrom) prefault(out->data() + at, total);
  writer w(out);
  if (resp.Matched) w.varintField<kMatched>(1);
  forEachIncident(resp, [&w](const fields& in) {
    writeIncident(w, in, measure(in));
    return true;
  });
  writeStruct<kTemplateContext>(w, resp.TemplateContext, templateSize);
  // Lengths were written before their contents: a total that does not add up
  // would make the engine misread the rest, so such an answer is not sent.
  if (out->size() != at + total) {
    out->resize(at);
    return false;
  }
  return true;
}

}  // namespace provider::convert
