#include "jsonrpc2_v2/wire.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

namespace jsonrpc2 {
namespace {

constexpr std::string_view kVersion = "2.0";

const base::Error& Predefined(int64_t code, const char* text) {
  // Callers keep one static per error, so each value is built once.
  auto* e = new base::Error(NewWireError(code, text));
  return *e;
}

// ---- a scanner over an already validated JSON text ----

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

size_t SkipString(std::string_view s, size_t i) {
  // s[i] == '"'
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value that starts at i (no leading white space).
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        i = SkipString(s, i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

std::string_view KindOf(std::string_view v) {
  if (v.empty()) return "nothing";
  switch (v[0]) {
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
    default:
      return "number";
  }
}

// The members of a validated JSON object text, in order (later duplicates win
// when looked up from the back).
struct Member {
  std::string key;
  std::string_view value;
};

std::vector<Member> Members(std::string_view s) {
  std::vector<Member> out;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  i = SkipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t kend = SkipString(s, i);
    std::string key = nlohmann::json::parse(s.substr(i, kend - i)).get<std::string>();
    i = SkipSpace(s, kend);
    i = SkipSpace(s, i + 1);  // ':'
    size_t vend = SkipValue(s, i);
    out.push_back({std::move(key), s.substr(i, vend - i)});
    i = SkipSpace(s, vend);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }
  return out;
}

std::optional<std::string_view> Lookup(const std::vector<Member>& ms, std::string_view key) {
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return std::nullopt;
}

base::Error TypeError(std::string_view value, std::string_view field, std::string_view type) {
  return base::Error::New("cannot unmarshal " + std::string(KindOf(value)) + " into field \"" +
                          std::string(field) + "\" of type " + std::string(type));
}

// A string member; null or missing give "".
base::Error StringMember(const std::vector<Member>& ms, std::string_view key, std::string* out) {
  auto v = Lookup(ms, key);
  if (!v || *v == "null") return base::Error();
  if ((*v)[0] != '"') return TypeError(*v, key, "string");
  *out = nlohmann::json::parse(*v).get<std::string>();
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

base::Error DecodeError(std::string_view v, std::shared_ptr<WireError>* out) {
  if (v == "null") return base::Error();
  if (v[0] != '{') return TypeError(v, "error", "object");
  auto ms = Members(v);
  int64_t code = 0;
  if (auto c = Lookup(ms, "code"); c && *c != "null") {
    std::optional<int64_t> n;
    if (KindOf(*c) == "number" && IsIntegerLiteral(*c)) n = ParseInt64(*c);
    if (!n) {
      return base::Error::New("cannot unmarshal " + std::string(*c) +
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
  std::string_view kind = KindOf(*v);
  if (kind == "string") return StringID(nlohmann::json::parse(*v).get<std::string>());
  if (kind == "number") {
    if (IsIntegerLiteral(*v)) {
      if (auto n = ParseInt64(*v)) return Int64ID(*n);
    } else {
      double d = nlohmann::json::parse(*v).get<double>();
      // Fractions are dropped (toward zero); [-2^63, 2^63) fits.
      if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return Int64ID(static_cast<int64_t>(d));
      }
    }
    return base::Error::New("invalid message id " + std::string(*v) +
                            ": outside the signed 64-bit range");
  }
  return base::Error::New("invalid message id type <" + std::string(kind) + ">" +
                          nlohmann::json::parse(*v).dump());
}

void AppendString(std::string& out, const std::string& s) {
  // Throws on text that is not UTF-8; EncodeMessage turns that into an error.
  out += nlohmann::json(s).dump();
}

void AppendRaw(std::string& out, const std::string& raw) {
  if (!nlohmann::json::accept(raw)) {
    throw std::invalid_argument("invalid raw JSON value: " + Quote(raw.substr(0, 64)));
  }
  out += raw;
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
  std::string out = R"({"jsonrpc":"2.0")";
  try {
    auto put_id = [&](const ID& id) {
      if (!id.IsValid()) return;
      out += R"(,"id":)";
      out += id.ToJSON().dump();
    };
    if (const auto* req = std::get_if<Request>(&msg)) {
      put_id(req->ID);
      if (!req->Method.empty()) {
        out += R"(,"method":)";
        AppendString(out, req->Method);
      }
      if (!req->Params.empty()) {
        out += R"(,"params":)";
        AppendRaw(out, req->Params);
      }
    } else {
      const auto& resp = std::get<Response>(msg);
      put_id(resp.ID);
      if (!resp.Result.empty()) {
        out += R"(,"result":)";
        AppendRaw(out, resp.Result);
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
  auto fail = [](std::string_view why) {
    return base::Error::Wrap("unmarshaling jsonrpc message", base::Error::New(std::string(why)));
  };
  if (!nlohmann::json::accept(data)) {
    try {
      nlohmann::json unused = nlohmann::json::parse(data);
      (void)unused;
    } catch (const nlohmann::json::exception& e) {
      return fail(e.what());
    }
    return fail("invalid JSON");
  }
  size_t start = SkipSpace(data, 0);
  std::string_view kind = KindOf(data.substr(start));
  if (kind != "object" && kind != "null") {
    return fail("cannot unmarshal " + std::string(kind) + " into a message object");
  }
  auto ms = Members(data);

  std::string version, method;
  std::shared_ptr<WireError> wire_err;
  if (base::Error err = StringMember(ms, "jsonrpc", &version)) return fail(err.Message());
  if (base::Error err = StringMember(ms, "method", &method)) return fail(err.Message());
  if (auto e = Lookup(ms, "error")) {
    if (base::Error err = DecodeError(*e, &wire_err)) return fail(err.Message());
  }

  if (version != kVersion) {
    return base::Error::New("invalid message version tag " + version + " expected " +
                            std::string(kVersion));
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

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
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
  return out;
}

}  // namespace jsonrpc2
