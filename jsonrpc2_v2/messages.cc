/*
 * Builds IDs, requests and responses, turning parameters and results into raw JSON text on the
 * way. The message builders all rely on MarshalToRaw and hand back a message even when encoding
 * fails, with empty text, a false checked flag and the error beside it. A notification is simply a
 * call built with an absent ID.
 */
#include "jsonrpc2_v2/messages.h"

#include "base/json.h"
#include "jsonrpc2_v2/wire.h"

namespace jsonrpc2 {

ID Int64ID(int64_t n) {
  ID id;
  id.value_ = n;
  return id;
}

ID StringID(std::string s) {
  ID id;
  id.value_ = std::move(s);
  return id;
}

std::string ID::String() const {
  if (IsInt()) return std::to_string(Int());
  if (IsString()) return Quote(Str());
  return "<nil>";
}

nlohmann::json ID::ToJSON() const {
  if (IsInt()) return Int();
  if (IsString()) return Str();
  return nullptr;
}

const nlohmann::json& NoParams() {
  static const nlohmann::json absent(nlohmann::json::value_t::discarded);
  return absent;
}

base::Result<std::string> MarshalToRaw(const nlohmann::json& v) {
  // Tested before dump(), which would turn a discarded value into text that is not JSON.
  if (IsAbsent(v)) return std::string();
  // Writing recurses along the value; refuse what no reader would take.
  if (!base::JSONDepthWithin(v)) {
    return base::Error::New("json: nesting deeper than " + std::to_string(base::kMaxJSONDepth) +
                            " levels");
  }
  try {
    return v.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Error::New(std::string("json: ") + e.what());
  }
}

std::pair<Request, base::Error> NewCall(ID id, std::string_view method,
                                        const nlohmann::json& params) {
  auto raw = MarshalToRaw(params);
  // NoParams() encodes successfully to empty text, so the flag is true there too; only a failed
  // encoding leaves it false.
  Request r{std::move(id), std::string(method), raw.ok() ? std::move(raw.value) : std::string(),
            raw.ok()};
  return {std::move(r), raw.err};
}

std::pair<Request, base::Error> NewNotification(std::string_view method,
                                                const nlohmann::json& params) {
  return NewCall(ID(), method, params);
}

std::pair<Response, base::Error> NewResponse(ID id, const nlohmann::json& result, base::Error err) {
  auto raw = MarshalToRaw(result);
  Response r{raw.ok() ? std::move(raw.value) : std::string(), std::move(err), std::move(id),
             raw.ok()};
  return {std::move(r), raw.err};
}

}  // namespace jsonrpc2

size_t std::hash<jsonrpc2::ID>::operator()(const jsonrpc2::ID& id) const noexcept {
  const auto& raw = id.Raw();
  switch (raw.index()) {
    case 1:
      // The added 1 or 2 keeps the kinds apart: where the integer hash is the identity, 5 gives 5
      // * 31 + 1 = 156.
      return std::hash<int64_t>()(std::get<int64_t>(raw)) * 31 + 1;
    case 2:
      return std::hash<std::string>()(std::get<std::string>(raw)) * 31 + 2;
    default:
      return 0;
  }
}
