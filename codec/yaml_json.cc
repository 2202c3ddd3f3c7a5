/*
 * Converts YAML nodes into JSON values and back, and turns parser exceptions into returned errors.
 * On reading, ParseYAML loads the text into nodes and YamlToJson walks them with a Converter made
 * for that call, which counts values and text against limits taken from the source size. Plain
 * scalars go through ResolvePlain, which tries null, bool, integer, float and then string. The
 * writing side, EmitYAML for text and JsonToYaml for nodes, asks the same ResolvePlain whether a
 * string would change kind, so a scalar form added there changes reading and quoting together.
 */
#include "codec/yaml_json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "base/base64.h"

namespace codec {
namespace {

using nlohmann::json;

// Bounds that keep a hostile document (deep nesting, self-referencing or
// exponentially expanding aliases) from exhausting the stack or memory. yaml-cpp
// keeps an alias as a reference to its anchor, so the parsed document is as
// small as its text; only the expansion into values below can blow up. Without
// aliases a document cannot hold more values, nor more bytes of scalar and key
// text, than it has bytes; aliases may add a little on top (a condition names
// a few shared lists this way), and an expansion past that stops at once, while
// it has cost kilobytes: a nine-level alias chain of 520 bytes used to grow to
// tens of MiB before it was refused.
constexpr int kMaxDepth = 512;
// With these, a 520-byte document may expand to 520 + 1 + 4096 = 4617 values and 520 + 65536 =
// 66056 bytes of text.
constexpr size_t kAliasExtraValues = 4096;
constexpr size_t kAliasExtraTextBytes = 64 * 1024;

bool IsDigitIn(char c, int base) {
  switch (base) {
    case 2:
      return c == '0' || c == '1';
    case 8:
      return c >= '0' && c <= '7';
    case 10:
      return c >= '0' && c <= '9';
    default:
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
}

// Decimal float syntax: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool ParseFloat(std::string_view s, double& out) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t == ".inf" || t == ".Inf" || t == ".INF") {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  // Compared with s, not t: ".inf" may carry a sign, but a signed ".nan" is no number and stays a
  // string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // The syntax is checked by hand because from_chars alone would also accept words such as "inf"
  // and "nan", which must stay strings when they lack the leading dot.
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < t.size() && IsDigitIn(t[i], 10)) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && IsDigitIn(t[i], 10)) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && IsDigitIn(t[i], 10)) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != t.size()) return false;
  // from_chars takes no '+' and no leading '.' issues: it accepts ".5".
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec == std::errc::result_out_of_range) {
    d = std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || p != t.data() + t.size()) {
    return false;
  }
  out = neg ? -d : d;
  return true;
}

// Integers: [-+]?[0-9]+, [-+]?0x[0-9a-fA-F]+, [-+]?0o[0-7]+, [-+]?0b[01]+. A
// decimal too large for 64 bits becomes a float.
bool ParseInt(std::string_view s, json& out) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // A prefix needs at least one character after it: "0x" alone is tried as decimal and fails on
  // the 'x'. "0x1F" gives 31, while "010" has no prefix and is ten, not octal eight.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
    t.remove_prefix(2);
  }
  if (t.empty()) return false;
  for (char c : t) {
    if (!IsDigitIn(c, base)) return false;
  }
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u, base);
  if (ec == std::errc::result_out_of_range) {
    // Only decimals fall back to a float: "18446744073709551616" becomes about 1.8e19, while a
    // hex, octal or binary text past 64 bits is no number and ResolvePlain keeps it as a string.
    if (base != 10) return false;
    double d = 0;
    if (!ParseFloat(s, d)) return false;
    out = d;
    return true;
  }
  if (ec != std::errc() || p != t.data() + t.size()) return false;
  if (neg) {
    // The magnitude was parsed unsigned, which leaves three cases: below 2^63 it can be negated as
    // int64; exactly 2^63 is the int64 minimum, whose positive counterpart does not fit int64;
    // above that the value becomes a double and may be rounded.
    if (u > uint64_t{1} << 63) {
      out = -static_cast<double>(u);
    } else if (u == uint64_t{1} << 63) {
      out = std::numeric_limits<int64_t>::min();
    } else {
      out = -static_cast<int64_t>(u);
    }
  } else if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    // The signed kind is used whenever the value fits; 9223372036854775808 and up take the
    // unsigned one.
    out = static_cast<int64_t>(u);
  } else {
    out = u;
  }
  return true;
}

bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// -1 means neither, so "yes" stays a string when plain and is refused under !!bool.
int BoolText(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return 1;
  if (s == "false" || s == "False" || s == "FALSE") return 0;
  return -1;
}

// The value of a plain (untagged, unquoted) scalar.
json ResolvePlain(const std::string& s) {
  if (IsNullText(s)) return nullptr;
  if (int b = BoolText(s); b >= 0) return b == 1;
  json out;
  // Integers must come before floats, as ParseFloat also accepts "1" and would make it 1.0. "1.5"
  // fails here on the dot and becomes a float; "1.2.3" fails both and stays text.
  if (ParseInt(s, out)) return out;
  double d = 0;
  if (ParseFloat(s, d)) return d;
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string LineOf(const YAML::Node& node) {
  // Marks count lines from 0; a node built in memory has a negative line and gets no prefix.
  const YAML::Mark m = node.Mark();
  if (m.line < 0) return "";
  return "line " + std::to_string(m.line + 1) + ": ";
}

// Holds the running totals of one conversion, so an instance must serve one document only. An
// aliased node is walked and counted again at each place that uses it, which is how a short text
// with a huge expansion reaches the limits.
class Converter {
 public:
  explicit Converter(size_t source_bytes)
      : max_values_(source_bytes + 1 + kAliasExtraValues),
        max_text_bytes_(source_bytes + kAliasExtraTextBytes) {}

  // The root has depth 0, so 512 levels below it are accepted and the next is refused. This also
  // ends an alias that points to its own ancestor, unless the value limit trips first. After an
  // error out may be partly filled and must be dropped.
  base::Error Convert(const YAML::Node& node, json& out, int depth) {
    if (depth > kMaxDepth) return base::Error::New("yaml: document nested too deeply");
    if (++values_ > max_values_) {
      return base::Error::New("yaml: document too large: more than " + std::to_string(max_values_) +
                              " values once aliases are expanded");
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out = nullptr;
        return {};
      case YAML::NodeType::Scalar:
        if (auto err = CountText(node.Scalar().size())) return err;
        return Scalar(node, out);
      case YAML::NodeType::Sequence: {
        out = json::array();
        for (const YAML::Node& item : node) {
          json v;
          if (auto err = Convert(item, v, depth + 1)) return err;
          out.push_back(std::move(v));
        }
        return {};
      }
      case YAML::NodeType::Map: {
        out = json::object();
        for (const auto& kv : node) {
          std::string key;
          // A key keeps its text without being resolved, so 1 and "1" are the same key and clash
          // below. Keys count towards the text limit but not as values.
          if (kv.first.IsScalar()) {
            key = kv.first.Scalar();
            if (auto err = CountText(key.size())) return err;
          } else if (kv.first.IsNull()) {
            key = "null";
          } else {
            return base::Error::New("yaml: " + LineOf(kv.first) + "mapping key is not a scalar");
          }
          // Without this test, out[key] would silently replace the earlier value.
          if (out.contains(key)) {
            return base::Error::New("yaml: " + LineOf(kv.first) + "mapping key \"" + key +
                                    "\" already defined");
          }
          json v;
          if (auto err = Convert(kv.second, v, depth + 1)) return err;
          out[key] = std::move(v);
        }
        return {};
      }
    }
    out = nullptr;
    return {};
  }

 private:
  base::Error CountText(size_t n) {
    text_bytes_ += n;
    if (text_bytes_ <= max_text_bytes_) return {};
    return base::Error::New("yaml: document too large: more than " +
                            std::to_string(max_text_bytes_) +
                            " bytes of text once aliases are expanded");
  }

  static base::Error Scalar(const YAML::Node& node, json& out) {
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    // yaml-cpp tags plain scalars "?" and quoted ones "!"; a node built in memory may have no tag
    // and is read as plain.
    if (tag.empty() || tag == "?") {
      out = ResolvePlain(text);
      return {};
    }
    if (tag == "!" || EndsWith(tag, ":str")) {
      out = text;
      return {};
    }
    auto mismatch = [&](std::string_view what) {
      return base::Error::New("yaml: " + LineOf(node) + "cannot read \"" + text + "\" as " +
                              std::string(what));
    };
    if (EndsWith(tag, ":int")) {
      // ParseInt's float fallback applies here too, so a decimal past 64 bits is accepted under
      // !!int and yields a float.
      if (!ParseInt(text, out)) return mismatch("!!int");
      return {};
    }
    if (EndsWith(tag, ":float")) {
      json v;
      double d = 0;
      // "3" already parses here and gives 3.0; the integer path below serves prefixed forms, such
      // as 0x10 giving 16.0.
      if (ParseFloat(text, d)) {
        out = d;
      } else if (ParseInt(text, v)) {
        out = v.get<double>();
      } else {
        return mismatch("!!float");
      }
      return {};
    }
    if (EndsWith(tag, ":bool")) {
      int b = BoolText(text);
      if (b < 0) return mismatch("!!bool");
      out = b == 1;
      return {};
    }
    if (EndsWith(tag, ":null")) {
      out = nullptr;
      return {};
    }
    if (EndsWith(tag, ":binary")) {
      std::string compact;
      // Base64 in a document is often wrapped over indented lines, and that white space is not
      // part of the data.
      for (char c : text) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact += c;
      }
      // Our own decoder: yaml-cpp's reads outside its table for bytes >= 0x80.
      std::optional<std::string> bytes = base::DecodeBase64(compact);
      if (!bytes) return mismatch("!!binary");
      out = json::binary(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
      return {};
    }
    // Application tags: the text is what the reader gets.
    out = text;
    return {};
  }

  const size_t max_values_;
  const size_t max_text_bytes_;
  size_t values_ = 0;
  size_t text_bytes_ = 0;
};

// json's dump would write NaN and infinity as null, so they get YAML's spelling here. For other
// values dump keeps the fraction: 3.0 becomes "3.0", where a bare "3" would read back as an
// integer.
std::string FloatText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  return json(d).dump();
}

// True when a plain scalar with this text would not read back as this string.
bool NeedsStrTag(const std::string& s) { return !ResolvePlain(s).is_string(); }

void EmitString(YAML::Emitter& e, const std::string& s) {
  // The strings "1" and "true" are quoted, since in plain form they would come back as a number
  // and a bool. For the rest yaml-cpp picks the style.
  if (NeedsStrTag(s)) {
    e << YAML::DoubleQuoted << s;
  } else {
    e << s;
  }
}

void Emit(YAML::Emitter& e, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      e << YAML::Null;
      return;
    case json::value_t::boolean:
      e << (v.get<bool>() ? "true" : "false");
      return;
    case json::value_t::number_integer:
      e << v.get<int64_t>();
      return;
    case json::value_t::number_unsigned:
      e << v.get<uint64_t>();
      return;
    case json::value_t::number_float:
      e << FloatText(v.get<double>());
      return;
    case json::value_t::string:
      EmitString(e, v.get_ref<const std::string&>());
      return;
    case json::value_t::binary: {
      const auto& bin = v.get_binary();
      e << YAML::Binary(bin.data(), bin.size());  // written with its !!binary tag
      return;
    }
    case json::value_t::array:
      if (v.empty()) {
        // A block sequence without items has no lines to write, and a missing value reads back as
        // null; the flow form [] keeps the kind. Empty objects are handled the same way.
        e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      e << YAML::BeginSeq;
      for (const json& item : v) Emit(e, item);
      e << YAML::EndSeq;
      return;
    case json::value_t::object:
      if (v.empty()) {
        e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      e << YAML::BeginMap;
      for (const auto& [k, item] : v.items()) {
        e << YAML::Key;
        // Keys need the same quoting as values: a plain ~ can be read as a null key, which Convert
        // would rename to "null".
        EmitString(e, k);
        e << YAML::Value;
        Emit(e, item);
      }
      e << YAML::EndMap;
      return;
  }
}

}  // namespace

// source_bytes sets the limits, so a figure below the real text size can refuse a document that is
// within bounds. A partly built value is discarded on error.
base::Result<json> YamlToJson(const YAML::Node& node, size_t source_bytes) {
  json out;
  Converter c(source_bytes);
  if (auto err = c.Convert(node, out, 0)) return err;
  return out;
}

// Mirrors Emit, but stores numbers and bools as untagged text, which Convert later resolves to a
// number or bool again.
YAML::Node JsonToYaml(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return YAML::Node(YAML::NodeType::Null);
    case json::value_t::boolean:
      return YAML::Node(v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
      return YAML::Node(std::to_string(v.get<int64_t>()));
    case json::value_t::number_unsigned:
      return YAML::Node(std::to_string(v.get<uint64_t>()));
    case json::value_t::number_float:
      return YAML::Node(FloatText(v.get<double>()));
    case json::value_t::string: {
      YAML::Node n(v.get<std::string>());
      // The node does not record quotes, so the tag does their work: Convert would resolve an
      // untagged "1" to a number, while the ":str" ending makes Scalar keep the text.
      if (NeedsStrTag(v.get_ref<const std::string&>())) n.SetTag("tag:yaml.org,2002:str");
      return n;
    }
    case json::value_t::binary: {
      const auto& bin = v.get_binary();
      YAML::Node n(base::EncodeBase64(
          std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())));
      n.SetTag("tag:yaml.org,2002:binary");
      return n;
    }
    case json::value_t::array: {
      YAML::Node n(YAML::NodeType::Sequence);
      for (const json& item : v) n.push_back(JsonToYaml(item));
      return n;
    }
    case json::value_t::object: {
      YAML::Node n(YAML::NodeType::Map);
      for (const auto& [k, item] : v.items()) n[k] = JsonToYaml(item);
      return n;
    }
  }
  return YAML::Node(YAML::NodeType::Null);
}

base::Result<json> ParseYAML(std::string_view text) {
  YAML::Node node;
  try {
    // Load throws on bad syntax; the conversion after it reports limits and bad tags through its
    // result, so it stays outside the try.
    node = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Error::New(std::string("yaml: ") + e.what());
  }
  return YamlToJson(node, text.size());
}

std::string EmitYAML(const json& value) {
  YAML::Emitter e;
  // The default spelling in yaml-cpp is ~; IsNullText accepts both.
  e.SetNullFormat(YAML::LowerNull);
  Emit(e, value);
  return e.c_str();
}

base::Result<json> ParseJSON(std::string_view text) {
  try {
    // parse wants exactly one JSON value, so text that follows the value is an error too.
    return json::parse(text);
  } catch (const json::exception& e) {
    return base::Error::New(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace codec
