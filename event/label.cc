#include "event/label.h"

#include <cstdio>

namespace event::label {

std::string Label::UnpackString() const {
  if (const auto* s = std::any_cast<std::string>(&untyped_)) return *s;
  return {};
}

std::string Label::String() const {
  if (!key_) return "nil";
  std::string out(key_->Name());
  out += '=';
  key_->Format(out, *this);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace event::label
