/*
 * Implements the typed keys and the predefined key objects. Get passes the key's own address to
 * Map::Find and decodes the label found, falling back to an empty string, 0 or a default error.
 * Format appends just the value, since Label::String has already written the name. Each predefined
 * key is a function-local static, built once on first use even with several threads, so its
 * address stays the same, as matching by identity needs.
 */
#include "event/keys.h"

#include "base/text.h"

namespace event::keys {

void String::Format(std::string& out, const label::Label& l) const {
  base::AppendQuoted(out, l.UnpackString());
}

std::string String::Get(const label::Map& m) const {
  label::Label l = m.Find(this);
  return l.Valid() ? From(l) : std::string();
}

void Int64::Format(std::string& out, const label::Label& l) const {
  // Of stores the number as an unsigned word and From casts it back, so -1 is held as 2^64 - 1 and
  // still prints as -1.
  out += std::to_string(From(l));
}

int64_t Int64::Get(const label::Map& m) const {
  label::Label l = m.Find(this);
  return l.Valid() ? From(l) : 0;
}

void Error::Format(std::string& out, const label::Label& l) const { out += From(l).Message(); }

label::Label Error::Of(base::Error e) const { return label::Label::OfValue(this, std::move(e)); }

base::Error Error::Get(const label::Map& m) const {
  label::Label l = m.Find(this);
  return l.Valid() ? From(l) : base::Error();
}

base::Error Error::From(const label::Label& l) const {
  // Given a pointer, any_cast yields null on a type mismatch instead of throwing, which leads to
  // the default error below.
  if (const auto* e = std::any_cast<base::Error>(&l.UnpackValue())) return *e;
  return base::Error();
}

const Tag& Label() {
  static const Tag k("label", "a label context marker");
  return k;
}
const String& Start() {
  static const String k("start", "span start");
  return k;
}
const Tag& End() {
  static const Tag k("end", "a span end marker");
  return k;
}
const Error& Err() {
  static const Error k("error", "an error that occurred");
  return k;
}
const Tag& Metric() {
  static const Tag k("metric", "a metric event marker");
  return k;
}

}  // namespace event::keys

namespace event::tag {

const keys::String& Method() {
  static const keys::String k("method", "");
  return k;
}
const keys::String& StatusCode() {
  static const keys::String k("status.code", "");
  return k;
}
const keys::String& RPCID() {
  static const keys::String k("id", "");
  return k;
}
const keys::String& RPCDirection() {
  static const keys::String k("direction", "");
  return k;
}
const keys::Int64& Started() {
  static const keys::Int64 k("started", "Count of started RPCs.");
  return k;
}
const keys::Int64& ReceivedBytes() {
  static const keys::Int64 k("received_bytes", "Bytes received.");
  return k;
}
const keys::Int64& SentBytes() {
  static const keys::Int64 k("sent_bytes", "Bytes sent.");
  return k;
}

}  // namespace event::tag
