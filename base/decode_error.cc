/*
 * Builds decoding failures whose path grows outward: each enclosing record calls Within, which
 * makes a new exception with a longer path and the same reason and cause.
 */
#include "base/decode_error.h"

#include <utility>

namespace base {
namespace {

// nlohmann's exception ids name its own failures; one beyond them marks ours.
constexpr int kDecodeErrorID = 599;

std::string WhatOf(const std::string& path, const std::string& reason) {
  return path.empty() ? reason : path + ": " + reason;
}

}  // namespace

// The base class is initialized before the members, so the text is composed while path and reason
// still hold their values; the moves come after.
DecodeError::DecodeError(std::string path, std::string reason, Error cause)
    : nlohmann::json::exception(kDecodeErrorID, WhatOf(path, reason).c_str()),
      path_(std::move(path)),
      reason_(std::move(reason)),
      cause_(std::move(cause)) {}

DecodeError::DecodeError(std::string path, std::string reason)
    : DecodeError(std::move(path), std::move(reason), Error()) {}

DecodeError::DecodeError(Error cause) : DecodeError("", cause.Message(), cause) {}

Error DecodeError::Cause() const {
  if (!cause_) return Error::New(what());
  return path_.empty() ? cause_ : Error::Wrap(path_, cause_);
}

DecodeError DecodeError::Within(std::string_view key) const {
  std::string path(key);
  // An index attaches without a dot: "[3]" within "filepaths" gives "filepaths[3]".
  if (!path_.empty()) path += (path_[0] == '[' ? "" : ".") + path_;
  return DecodeError(std::move(path), reason_, cause_);
}

}  // namespace base
