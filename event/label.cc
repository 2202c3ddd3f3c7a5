/*
 * Reads and prints labels: Label::String writes the name and "=", then has the key append the
 * value.
 */
#include "event/label.h"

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

}  // namespace event::label
