// The one error type of record decoding. Records are decoded through
// nlohmann's from_json hooks, which can report a failure only by throwing;
// every decoder (configuration and condition records, language-server
// records) throws this one type, and the functions that decode from outside
// catch it and hand on an error value, so nothing is thrown across a module
// boundary.
//
// It is a nlohmann::json::exception, so that nlohmann's own machinery
// (get<T>(), containers of records) carries it through unchanged. what() is
// "<path>: <reason>", or the reason alone when the failing value is the one
// being decoded; the path names the value ("template.scope.filepaths[0]").
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

class DecodeError : public nlohmann::json::exception {
 public:
  DecodeError(std::string path, std::string reason);
  // A failure that already is an error value; Cause keeps it (with its type,
  // for Is/As), the reason is its message.
  explicit DecodeError(Error cause);

  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }
  // The failure as an error value whose message is what(): the error given
  // (under the path, when there is one), else one made of what().
  Error Cause() const;

  // The same failure seen from the value that holds this one under key: a
  // member name ("scope" + "filepaths[0]" -> "scope.filepaths[0]") or an
  // index written "[i]" ("[2]" + "name" -> "[2].name").
  DecodeError Within(std::string_view key) const;

 private:
  DecodeError(std::string path, std::string reason, Error cause);

  std::string path_;
  std::string reason_;
  Error cause_;  // nil unless given
};

// The failure of a union none of whose alternatives fit a value (the cause
// of such a DecodeError); Message is the whole text.
class UnmarshalError : public ErrorNode {
 public:
  explicit UnmarshalError(std::string msg) : msg(std::move(msg)) {}
  std::string Message() const override { return msg; }
  std::string msg;
};

}  // namespace base
