#include "jsonrpc2_v2/wire.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/json.h"

namespace jsonrpc2 {
namespace {

constexpr std::string_view kVersion = "2.0";

const base::Error& Predefined(int64_t code, const char* text) {
  // Callers keep one static per error, so each value is built once.
  auto* e = new base::Error(NewWireError(code, text));
  return *e;
}

std::string_view KindOf(char kind) {
  switch (kind) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    case '0':
      return "number";
    default:
      return "nothing";
  }
}

char KindOf(std::string_view v) {
  if (v.empty()) return 0;
  return v[0] == '-' || (v[0] >= '0' && v[0] <= '9') ? '0' : v[0];
}

std::optional<std::string_view> Lookup(const std::vector<base::JSONMember>& ms,
                                       std::string_view key) {
  // The last of duplicate keys wins, as in the common decoders.
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return std::nullopt;
}

base::Error TypeError(std::string_view value, std::string_view field, std::string_view type) {
  return base::Error::New("cannot unmarshal " + std::string(KindOf(KindOf(value))) +
                          " into field \"" + std::string(field) + "\" of type " +
                          std::string(type));
}

// A string member; null or missing give "".
base::Error StringMember(const std::vector<base::JSONMember>& ms, std::string_view key,
                         std::string* out) {
  auto v = Lookup(ms, key);
  if (!v || *v == "null") return base::Error();
  if ((*v)[0] != '"') return TypeError(*v, key, "string");
  *out = base::UnescapeJSONString(*v);
  return base::Error();
}

bool IsIntegerLiteral(std::string_view v) {
  return v.find_first_of(".eE") == std::string_view::npos;
}

std::optional<int64_t> ParseInt64(std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

std::optional<double> ParseDouble(std::string_view v) {
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return d;
}

// The "error" member: an object with "code", "message" and raw "data".
base::Error DecodeError(std::string_view v, std::shared_ptr<WireError>* out) {
  if (v == "null") return base::Error();
  if (v[0] != '{') return TypeError(v, "error", "object");
  base::JSONScan scan;
  if (base::Error err = base::ScanJSON(v, 0, &scan)) return err;  // checked already
  const auto& ms = scan.members;
  int64_t code = 0;
  if (auto c = Lookup(ms, "code"); c && *c != "null") {
    std::optional<int64_t> n;
    if (KindOf(*c) == '0' && IsIntegerLiteral(*c)) n = ParseInt64(*c);
    if (!n) {
      return base::Error::New("cannot unmarshal " + base::JSONSample(*c) +
                              " into field \"error.code\" of type int64");
    }
    code = *n;
  }
  std::string message;
  if (base::Error err = StringMember(ms, "message", &message)) return err;
  std::string data;
  if (auto d = Lookup(ms, "data")) data = std::string(*d);
  *out = std::make_shared<WireError>(code, std::move(message), std::move(data));
  return base::Error();
}

// The "id" member as an ID; missing or null give an absent ID.
base::Result<ID> DecodeID(std::optional<std::string_view> v) {
  if (!v || *v == "null") return ID();
  const char kind = KindOf(*v);
  if (kind == '"') return StringID(base::UnescapeJSONString(*v));
  if (kind == '0') {
    if (IsIntegerLiteral(*v)) {
      if (auto n = ParseInt64(*v)) return Int64ID(*n);
    } else if (auto d = ParseDouble(*v)) {
      // Fractions are dropped (toward zero); [-2^63, 2^63) fits.
      if (std::isfinite(*d) && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
        return Int64ID(static_cast<int64_t>(*d));
      }
    }
    return base::Error::New("invalid message id " + base::JSONSample(*v) +
                            ": outside the signed 64-bit range");
  }
  // The value is shown from a bounded prefix of its bytes: it may be huge or
  // nested deeper than any printer should follow.
  return base::Error::New("invalid message id type <" + std::string(KindOf(kind)) + ">" +
                          base::JSONSample(*v));
}

void AppendString(std::string& out, const std::string& s) {
  // A method name is plain ASCII that needs no escape: quoted as it is,
  // without building a JSON value for it on every message.
  const bool plain = std::all_of(
      s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // Throws on text that is not UTF-8; EncodeMessage turns that into an error.
  out += nlohmann::json(s).dump();
}

// checked: raw came from our own serializer, which writes only valid JSON
// (strings escaped, depth bounded), so scanning it again would find nothing.
void AppendRaw(std::string& out, const std::string& raw, bool checked = false) {
  if (checked) {
    out += raw;
    return;
  }
  base::JSONScan scan;
  if (base::Error err = base::ScanJSON(raw, 0, &scan)) {
    throw std::invalid_argument("invalid raw JSON value: " + err.Message());
  }
  out += scan.repaired.empty() ? raw : scan.repaired;
}

}  // namespace

bool WireError::Matches(const base::ErrorNode& target) const {
  const auto* w = dynamic_cast<const WireError*>(&target);
  return w && w->Code == Code;
}

base::Error NewWireError(int64_t code, std::string message, std::string data) {
  return base::Error(std::make_shared<WireError>(code, std::move(message), std::move(data)));
}

const base::Error& ErrInvalidRequest() {
  static const base::Error& e = Predefined(-32600, "JSON RPC invalid request");
  return e;
}
const base::Error& ErrMethodNotFound() {
  static const base::Error& e = Predefined(-32601, "JSON RPC method not found");
  return e;
}
const base::Error& ErrInternal() {
  static const base::Error& e = Predefined(-32603, "JSON RPC internal error");
  return e;
}
const base::Error& ErrUnknown() {
  static const base::Error& e = Predefined(-32001, "JSON RPC unknown error");
  return e;
}
const base::Error& ErrServerClosing() {
  static const base::Error& e = Predefined(-32002, "JSON RPC server is closing");
  return e;
}
const base::Error& ErrClientClosing() {
  static const base::Error& e = Predefined(-32003, "JSON RPC client is closing");
  return e;
}
const base::Error& ErrNotHandled() {
  static const base::Error e = base::Error::New("JSON RPC not handled");
  return e;
}
const base::Error& ErrAsyncResponse() {
  static const base::Error e = base::Error::New("JSON RPC asynchronous response");
  return e;
}

std::shared_ptr<const WireError> ToWireError(const base::Error& err) {
  if (!err) return nullptr;
  if (const auto* w = dynamic_cast<const WireError*>(err.node())) {
    return std::make_shared<WireError>(*w);
  }
  int64_t code = 0;
  if (const auto* inner = err.As<WireError>()) code = inner->Code;
  return std::make_shared<WireError>(code, err.Message());
}

base::Result<std::string> EncodeMessage(const Message& msg) {
  std::string out;
  // The raw member dominates the size; the rest fits in the slack.
  if (const auto* req = std::get_if<Request>(&msg)) {
    out.reserve(req->Params.size() + req->Method.size() + 64);
  } else {
    out.reserve(std::get<Response>(msg).Result.size() + 64);
  }
  out += R"({"jsonrpc":"2.0")";
  try {
    auto put_id = [&](const ID& id) {
      if (!id.IsValid()) return;
      out += R"(,"id":)";
      if (id.IsInt()) {
        out += std::to_string(id.Int());
      } else {
        out += id.ToJSON().dump();
      }
    };
    if (const auto* req = std::get_if<Request>(&msg)) {
      put_id(req->ID);
      if (!req->Method.empty()) {
        out += R"(,"method":)";
        AppendString(out, req->Method);
      }
      if (!req->Params.empty()) {
        out += R"(,"params":)";
        AppendRaw(out, req->Params, req->ParamsChecked);
      }
    } else {
      const auto& resp = std::get<Response>(msg);
      put_id(resp.ID);
      if (!resp.Result.empty()) {
        out += R"(,"result":)";
        AppendRaw(out, resp.Result, resp.ResultChecked);
      }
      if (auto w = ToWireError(resp.Error)) {
        out += R"(,"error":{"code":)";
        out += std::to_string(w->Code);
        out += R"(,"message":)";
        AppendString(out, w->Text);
        if (!w->Data.empty()) {
          out += R"(,"data":)";
          AppendRaw(out, w->Data);
        }
        out += '}';
      }
    }
  } catch (const std::exception& e) {
    return base::Error::New(std::string("marshaling jsonrpc message: ") + e.what());
  }
  out += '}';
  return out;
}

base::Result<Message> DecodeMessage(std::string_view data) {
  auto fail = [](const base::Error& why) {
    return base::Error::Wrap("unmarshaling jsonrpc message", why);
  };
  // One pass checks the text and finds the members; params and result stay
  // raw text for whoever reads them (with their own depth limit), so no
  // nesting depth is refused here and nothing here recurses.
  base::JSONScan scan;
  if (base::Error err = base::ScanJSON(data, 0, &scan)) return fail(err);
  std::string repaired;
  if (!scan.repaired.empty()) {
    // An unpaired surrogate escape or a stray byte in a string: read the
    // repaired text instead of refusing the message.
    repaired = std::move(scan.repaired);
    data = repaired;
    if (base::Error err = base::ScanJSON(data, 0, &scan)) return fail(err);
  }
  if (scan.kind != '{' && scan.kind != 'n') {
    return fail(base::Error::New("cannot unmarshal " + std::string(KindOf(scan.kind)) +
                                 " into a message object"));
  }
  const auto& ms = scan.members;

  std::string version, method;
  std::shared_ptr<WireError> wire_err;
  if (base::Error err = StringMember(ms, "jsonrpc", &version)) return fail(err);
  if (base::Error err = StringMember(ms, "method", &method)) return fail(err);
  if (auto e = Lookup(ms, "error")) {
    if (base::Error err = DecodeError(*e, &wire_err)) return fail(err);
  }

  if (version != kVersion) {
    return base::Error::New("invalid message version tag " + base::BoundedUTF8(version, 64) +
                            " expected " + std::string(kVersion));
  }
  auto id = DecodeID(Lookup(ms, "id"));
  if (!id.ok()) return id.err;

  if (!method.empty()) {
    Request req{std::move(id.value), std::move(method), {}};
    if (auto p = Lookup(ms, "params")) req.Params = std::string(*p);
    return Message(std::move(req));
  }
  if (!id.value.IsValid()) return ErrInvalidRequest();
  Response resp{{}, {}, std::move(id.value)};
  if (auto r = Lookup(ms, "result")) resp.Result = std::string(*r);
  if (wire_err) resp.Error = base::Error(std::move(wire_err));
  return Message(std::move(resp));
}

}  // namespace jsonrpc2
