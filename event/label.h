// Labels: one keyed value attached to an event.
//
// A Label is a small value: a key (compared by identity, never by name), an
// unsigned 64-bit word for numbers and an untyped slot for anything else.
// Labels and keys are immutable once built and safe to share across threads.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <string_view>

namespace event::label {

class Label;

// The identity and formatting of one kind of labelled value. Keys are
// long-lived objects (usually function-local statics); labels hold a pointer.
class Key {
 public:
  virtual ~Key() = default;
  virtual std::string_view Name() const = 0;
  virtual std::string_view Description() const = 0;
  // Appends the text of l's value (not its name) to out.
  virtual void Format(std::string& out, const Label& l) const = 0;
};

class Label {
 public:
  // An invalid label (no key).
  Label() = default;
  // A label whose value is a 64-bit word.
  static Label Of64(const Key* key, uint64_t v) { return Label(key, v, {}); }
  // A label whose value is a string (length in packed, characters in untyped).
  static Label OfString(const Key* key, std::string v) {
    uint64_t n = v.size();
    return Label(key, n, std::any(std::move(v)));
  }
  // A label whose value is any other value.
  static Label OfValue(const Key* key, std::any v) { return Label(key, 0, std::move(v)); }

  const Key* key() const { return key_; }
  bool Valid() const { return key_ != nullptr; }
  uint64_t Unpack64() const { return packed_; }
  // The string of a label built by OfString; empty otherwise.
  std::string UnpackString() const;
  const std::any& UnpackValue() const { return untyped_; }

  // "name=value", or "nil" for an invalid label.
  std::string String() const;

 private:
  Label(const Key* key, uint64_t packed, std::any untyped)
      : key_(key), packed_(packed), untyped_(std::move(untyped)) {}

  const Key* key_ = nullptr;
  uint64_t packed_ = 0;
  std::any untyped_;
};

// Anything that can look a label up by key.
class Map {
 public:
  virtual ~Map() = default;
  // The first label with this key, or an invalid label.
  virtual Label Find(const Key* key) const = 0;
};

}  // namespace event::label
