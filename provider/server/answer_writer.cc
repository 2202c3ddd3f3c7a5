#include "provider/server/answer_writer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/text.h"

namespace provider::server {
namespace {

// Every field number of these messages is below 16: each tag is one byte,
// (number << 3) | wire type.
constexpr char kVarint = 0, kFixed64 = 1, kLength = 2;
constexpr char tag(int number, char type) { return static_cast<char>(number << 3 | type); }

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
  void lengthHeader(int number, size_t size) {
    byte(tag(number, kLength));
    varint(size);
  }
  void bytes(int number, std::string_view s) {
    lengthHeader(number, s.size());
    out_->append(s.data(), s.size());
  }
  // A double field of proto3: left out when its bits are all zero (so -0.0 is
  // written, as protobuf does).
  void number(int number, double d) {
    uint64_t raw;
    std::memcpy(&raw, &d, sizeof raw);
    if (raw == 0) return;
    char buf[9];
    buf[0] = tag(number, kFixed64);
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

// Struct{fields: map<string, Value>} of a map whose values are all strings:
// each entry {key = 1, value = 2: Value{string_value = 3}}, key and value
// always written, the Value's string too (a oneof member is present even
// when empty).
bool writableMap(const AnyMap& m) {
  for (const auto& [k, v] : m) {
    if (!base::IsValidUTF8(k) || !v.is_string()) return false;
    if (!base::IsValidUTF8(v.get_ref<const std::string&>())) return false;
  }
  return true;
}
size_t valueSize(const nlohmann::json& v) {
  return lengthField(v.get_ref<const std::string&>().size());
}
size_t entrySize(const std::string& k, const nlohmann::json& v) {
  return lengthField(k.size()) + lengthField(valueSize(v));
}
size_t structSize(const AnyMap& m) {
  size_t n = 0;
  for (const auto& [k, v] : m) n += lengthField(entrySize(k, v));
  return n;
}
void writeStruct(writer& w, int number, const AnyMap& m, size_t size) {
  w.lengthHeader(number, size);
  for (const auto& [k, v] : m) {
    w.lengthHeader(1, entrySize(k, v));
    w.bytes(1, k);
    w.lengthHeader(2, valueSize(v));
    w.bytes(3, v.get_ref<const std::string&>());
  }
}

size_t positionSize(const Position& p) { return numberSize(p.Line) + numberSize(p.Character); }
size_t locationSize(const Location& l) {
  return lengthField(positionSize(l.StartPosition)) + lengthField(positionSize(l.EndPosition));
}
void writePosition(writer& w, int number, const Position& p) {
  w.lengthHeader(number, positionSize(p));
  w.number(1, p.Line);
  w.number(2, p.Character);
}

// The sizes of one incident's parts, found before it is written.
struct incidentSizes {
  size_t location = 0;
  size_t variables = 0;
  size_t total = 0;
  bool uriValid = true;  // the file URI is UTF-8 as it stands
};

incidentSizes measure(const IncidentContext& in) {
  incidentSizes s;
  if (!in.FileURI.empty()) {
    s.uriValid = base::IsValidUTF8(in.FileURI);
    s.total += lengthField(s.uriValid ? in.FileURI.size() : base::ToValidUTF8(in.FileURI).size());
  }
  if (in.Effort) s.total += 1 + varintSize(static_cast<uint64_t>(*in.Effort));
  if (in.CodeLocation) {
    s.location = locationSize(*in.CodeLocation);
    s.total += lengthField(s.location);
  }
  if (in.LineNumber) s.total += 1 + varintSize(static_cast<uint64_t>(*in.LineNumber));
  s.variables = structSize(in.Variables);
  s.total += lengthField(s.variables);
  for (const ExternalLinks& l : in.Links) {
    size_t link = 0;
    if (!l.URL.empty()) link += lengthField(wireText(l.URL).view().size());
    if (!l.Title.empty()) link += lengthField(wireText(l.Title).view().size());
    s.total += lengthField(link);
  }
  if (in.IsDependencyIncident) s.total += 2;
  return s;
}

void writeIncident(writer& w, const IncidentContext& in, const incidentSizes& s) {
  w.lengthHeader(2, s.total);
  if (s.uriValid) {
    if (!in.FileURI.empty()) w.bytes(1, in.FileURI);
  } else {
    w.bytes(1, base::ToValidUTF8(in.FileURI));
  }
  if (in.Effort) {
    w.byte(tag(2, kVarint));
    w.varint(static_cast<uint64_t>(*in.Effort));
  }
  if (in.CodeLocation) {
    w.lengthHeader(3, s.location);
    writePosition(w, 1, in.CodeLocation->StartPosition);
    writePosition(w, 2, in.CodeLocation->EndPosition);
  }
  if (in.LineNumber) {
    w.byte(tag(4, kVarint));
    w.varint(static_cast<uint64_t>(*in.LineNumber));
  }
  writeStruct(w, 5, in.Variables, s.variables);
  for (const ExternalLinks& l : in.Links) {
    const wireText url(l.URL), title(l.Title);
    size_t link = 0;
    if (!l.URL.empty()) link += lengthField(url.view().size());
    if (!l.Title.empty()) link += lengthField(title.view().size());
    w.lengthHeader(6, link);
    if (!l.URL.empty()) w.bytes(1, url.view());
    if (!l.Title.empty()) w.bytes(2, title.view());
  }
  if (in.IsDependencyIncident) {
    w.byte(tag(7, kVarint));
    w.byte(1);
  }
}

}  // namespace

bool AppendEvaluateResponseWire(const ProviderEvaluateResponse& resp, std::string* out) {
  if (!writableMap(resp.TemplateContext)) return false;
  for (const IncidentContext& in : resp.Incidents) {
    if (!writableMap(in.Variables)) return false;
  }

  // Sizes first, so that the buffer is made once and every length is known
  // when its field is written.
  std::vector<incidentSizes> sizes;
  sizes.reserve(resp.Incidents.size());
  size_t total = resp.Matched ? 2 : 0;
  for (const IncidentContext& in : resp.Incidents) {
    sizes.push_back(measure(in));
    total += lengthField(sizes.back().total);
  }
  const size_t templateSize = structSize(resp.TemplateContext);
  total += lengthField(templateSize);

  const size_t at = out->size();
  out->reserve(at + total);
  constexpr size_t kPrefaultFrom = 1 << 20;
  if (total >= kPrefaultFrom) prefault(out->data() + at, total);
  writer w(out);
  if (resp.Matched) {
    w.byte(tag(1, kVarint));
    w.byte(1);
  }
  for (size_t i = 0; i < resp.Incidents.size(); ++i) writeIncident(w, resp.Incidents[i], sizes[i]);
  writeStruct(w, 3, resp.TemplateContext, templateSize);
  // Lengths were written before their contents: a total that does not add up
  // would make the engine misread the rest, so such an answer is not sent.
  if (out->size() != at + total) {
    out->resize(at);
    return false;
  }
  return true;
}

}  // namespace provider::server
