// Typed keys: each key kind knows how to build, read and print its labels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "event/label.h"

namespace event::keys {

// Common storage of a key's name and description.
class Named : public label::Key {
 public:
  Named(std::string name, std::string description)
      : name_(std::move(name)), description_(std::move(description)) {}
  std::string_view Name() const override { return name_; }
  std::string_view Description() const override { return description_; }

 private:
  std::string name_;
  std::string description_;
};

// A key whose value is a string; printed double-quoted with escapes.
class String : public Named {
 public:
  using Named::Named;
  void Format(std::string& out, const label::Label& l) const override;
  label::Label Of(std::string v) const { return label::Label::OfString(this, std::move(v)); }
  // The value of the first label with this key in m, or "" when missing.
  std::string Get(const label::Map& m) const;
  std::string From(const label::Label& l) const { return l.UnpackString(); }
};

// A key whose value is a signed 64-bit integer; printed in decimal.
class Int64 : public Named {
 public:
  using Named::Named;
  void Format(std::string& out, const label::Label& l) const override;
  label::Label Of(int64_t v) const { return label::Label::Of64(this, static_cast<uint64_t>(v)); }
  int64_t Get(const label::Map& m) const;
  int64_t From(const label::Label& l) const { return static_cast<int64_t>(l.Unpack64()); }
};

// A key whose value is an error; printed as the error's text.
class Error : public Named {
 public:
  using Named::Named;
  void Format(std::string& out, const label::Label& l) const override;
  label::Label Of(base::Error e) const;
  base::Error Get(const label::Map& m) const;
  base::Error From(const label::Label& l) const;
};

// A marker key with no value; printed as its name and "=" only.
class Tag : public Named {
 public:
  using Named::Named;
  void Format(std::string&, const label::Label&) const override {}
  label::Label New() const { return label::Label::Of64(this, 0); }
};

// The predefined keys of the event facility itself.
const Tag& Label();     // "label": a label context marker
const String& Start();  // "start": span start
const Tag& End();       // "end": a span end marker
const Error& Err();     // "error": an error that occurred
const Tag& Metric();    // "metric": a metric event marker

}  // namespace event::keys
