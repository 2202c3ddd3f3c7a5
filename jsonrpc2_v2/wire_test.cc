/*
 * Pins the wire format in both directions: messages are encoded and compared as whole strings, and
 * JSON texts are decoded and compared by fields or by error text. Encoding tests build messages
 * through NewCall, NewNotification and NewResponse, or fill Request and Response directly when a
 * raw value must bypass the serializer. Decoding is mostly table driven, with the Fail, Req and
 * Resp builders producing rows that one loop checks. The remaining tests cover how errors map to
 * codes, how IDs compare and which texts count as a closed connection.
 */
#include "jsonrpc2_v2/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "jsonrpc2_v2/messages.h"
#include "jsonrpc2_v2/rpcerr.h"

namespace jsonrpc2 {
namespace {

// Uses EXPECT because ASSERT needs a void function. After a failed encode the caller's comparison
// still runs on whatever value came back, so read this failure first.
std::string Encode(const Message& m) {
  auto r = EncodeMessage(m);
  EXPECT_TRUE(r.ok()) << r.err.Message();
  return r.value;
}

// Whole strings can be compared because EncodeMessage writes keys in a fixed order and without
// white space. Reordering members there breaks these expectations even though the JSON stays
// equivalent.
TEST(EncodeTest, ExactBytes) {
  auto [note, e1] = NewNotification("initialized", nlohmann::json::object());
  ASSERT_FALSE(e1);
  EXPECT_EQ(Encode(note), R"({"jsonrpc":"2.0","method":"initialized","params":{}})");

  // NoParams() leaves the raw text empty, and EncodeMessage omits the key for an empty text.
  auto [bare, e2] = NewCall(Int64ID(1), "shutdown", NoParams());
  ASSERT_FALSE(e2);
  EXPECT_EQ(Encode(bare), R"({"jsonrpc":"2.0","id":1,"method":"shutdown"})");

  // A method that needs escapes is escaped; a negative ID is written as is.
  auto [escaped, e7] = NewCall(Int64ID(-7), "a\tb\"c", NoParams());
  ASSERT_FALSE(e7);
  EXPECT_EQ(Encode(escaped), R"({"jsonrpc":"2.0","id":-7,"method":"a\tb\"c"})");

  // Unlike NoParams(), a null value serialises to the four characters null, which are not empty,
  // so the key is written.
  auto [null_params, e3] = NewCall(Int64ID(2), "m", nullptr);
  ASSERT_FALSE(e3);
  EXPECT_EQ(Encode(null_params), R"({"jsonrpc":"2.0","id":2,"method":"m","params":null})");

  // The wrapper changes the text but keeps the predefined error in its chain, so ToWireError sends
  // the full new text with code -32601. The quotes added by Quote are escaped once more when the
  // message becomes a JSON string.
  base::Error not_found = base::Error::WrapWithText(
      ErrMethodNotFound().Message() + ": " + Quote("x/y"), ErrMethodNotFound());
  auto [resp, e4] = NewResponse(Int64ID(1), NoParams(), not_found);
  ASSERT_FALSE(e4);
  EXPECT_EQ(
      Encode(resp),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"JSON RPC method not found: \"x/y\""}})");

  // With no WireError in the chain the code falls back to 0 and the member is still written.
  auto [plain, e5] = NewResponse(StringID("a"), NoParams(), base::Error::New("boom"));
  ASSERT_FALSE(e5);
  EXPECT_EQ(Encode(plain), R"({"jsonrpc":"2.0","id":"a","error":{"code":0,"message":"boom"}})");

  // A nil error makes ToWireError return null, which is what keeps the "error" key out of a
  // successful answer.
  auto [ok, e6] = NewResponse(Int64ID(3), nlohmann::json{{"b", 1}}, base::Error());
  ASSERT_FALSE(e6);
  EXPECT_EQ(Encode(ok), R"({"jsonrpc":"2.0","id":3,"result":{"b":1}})");

  // A received raw value goes out as it came, not re-serialised.
  Response raw{"{ \"x\" : 1.50 }", {}, Int64ID(4)};
  EXPECT_EQ(Encode(raw), R"({"jsonrpc":"2.0","id":4,"result":{ "x" : 1.50 }})");

  // Error data has no checked flag: EncodeMessage scans it each time before copying it out.
  Response data{{}, NewWireError(-32001, "m", R"({"k":[1]})"), Int64ID(5)};
  EXPECT_EQ(Encode(data),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32001,"message":"m","data":{"k":[1]}}})");
}

// What NewCall and NewResponse write is sent without being scanned again; it
// must leave as the same bytes the scanning path gives.
TEST(EncodeTest, OwnSerializationSkipsTheScanWithTheSameBytes) {
  // Values where the two paths could differ: control characters and backslashes, non-ASCII text, a
  // NaN (which JSON has no literal for), the ends of the 64-bit integer ranges, and an empty key
  // inside nested arrays.
  const std::vector<nlohmann::json> values = {
      nlohmann::json::object(),
      nullptr,
      "tab\tquote\"back\\slash\u0001",
      "caf\u00e9 \u65e5\u672c \U0001F600",
      {{"uri", "file:///a b/c%20d.ts"}, {"position", {{"line", 0}, {"character", -1}}}},
      {1.5, 1e300, -0.0, std::numeric_limits<double>::quiet_NaN(), INT64_MIN, UINT64_MAX},
      nlohmann::json::array({nlohmann::json::array({nlohmann::json::object({{"", ""}})})}),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.dump());
    auto [req, e1] = NewCall(Int64ID(9), "m", v);
    ASSERT_FALSE(e1);
    // Without this check the test could pass while proving nothing: if the flag were never set,
    // both encodings below would take the scanning path.
    EXPECT_TRUE(req.ParamsChecked);
    // Clearing the flag on a copy sends identical text through ScanJSON, so a difference can only
    // come from the scan or its repair.
    Request scanned = req;
    scanned.ParamsChecked = false;
    EXPECT_EQ(Encode(req), Encode(scanned));

    auto [resp, e2] = NewResponse(Int64ID(9), v, base::Error());
    ASSERT_FALSE(e2);
    EXPECT_TRUE(resp.ResultChecked);
    Response rescanned = resp;
    rescanned.ResultChecked = false;
    EXPECT_EQ(Encode(resp), Encode(rescanned));
  }
}

TEST(EncodeTest, UnencodableValues) {
  // The bytes are not UTF-8, so serialising fails. The returned request still carries its method,
  // but its Params stay empty rather than holding partial text.
  auto [req, err] = NewCall(Int64ID(1), "m", std::string("\xff\xfe"));
  EXPECT_TRUE(err);
  EXPECT_TRUE(req.Params.empty());
  EXPECT_EQ(req.Method, "m");

  // Here the failure arises inside EncodeMessage: AppendRaw throws on the bad text and the catch
  // block adds the prefix. Calling rfind with position 0 is a starts-with test, which leaves the
  // scanner's own wording free to change.
  auto bad_raw = EncodeMessage(Request{Int64ID(1), "m", "{not json"});
  ASSERT_FALSE(bad_raw.ok());
  EXPECT_EQ(bad_raw.err.Message().rfind("marshaling jsonrpc message: ", 0), 0u);

  // The byte 0xff fails the plain ASCII test in AppendString, so the name goes to the JSON
  // library, whose exception becomes the error.
  auto bad_method = EncodeMessage(Request{Int64ID(1), "\xff", ""});
  ASSERT_FALSE(bad_method.ok());
  EXPECT_EQ(bad_method.err.Message().rfind("marshaling jsonrpc message: ", 0), 0u);
}

TEST(ToWireErrorTest, CodesAndTexts) {
  EXPECT_EQ(ToWireError(base::Error()), nullptr);
  auto own = ToWireError(ErrServerClosing());
  EXPECT_EQ(own->Code, -32002);
  EXPECT_EQ(own->Text, "JSON RPC server is closing");
  // Wrapping splits the two sources: the code comes from the inner WireError, the text from the
  // whole chain.
  auto wrapped = ToWireError(base::Error::Wrap("outer", ErrInternal()));
  EXPECT_EQ(wrapped->Code, -32603);
  EXPECT_EQ(wrapped->Text, "outer: JSON RPC internal error");
  auto none = ToWireError(base::Error::New("x"));
  EXPECT_EQ(none->Code, 0);
}

TEST(PredefinedErrorsTest, MatchByCodeNotText) {
  // WireError::Matches compares codes alone, so a peer may word its message freely.
  base::Error peer = NewWireError(-32601, "something else");
  EXPECT_TRUE(peer.Is(ErrMethodNotFound()));
  EXPECT_FALSE(peer.Is(ErrInternal()));
  EXPECT_TRUE(base::Error::Wrap("ac.response error", peer).Is(ErrMethodNotFound()));
  // ErrNotHandled has no wire code to match on, so an unrelated error with equal text must not
  // pass for it.
  EXPECT_FALSE(base::Error::New("JSON RPC not handled").Is(ErrNotHandled()));
  EXPECT_EQ(&ErrNotHandled(), &ErrNotHandled());
  EXPECT_EQ(ErrAsyncResponse().Message(), "JSON RPC asynchronous response");
  EXPECT_EQ(ErrUnknown().Message(), "JSON RPC unknown error");
  EXPECT_EQ(ErrClientClosing().Message(), "JSON RPC client is closing");
  EXPECT_EQ(ErrInvalidRequest().Message(), "JSON RPC invalid request");
}

// The phrase must end the text and match in case: "broken pipe: more" has it in the wrong place,
// "Broken pipe" has the wrong capital.
TEST(IsRPCClosedTest, SuffixesOnly) {
  EXPECT_TRUE(IsRPCClosed(base::Error::New("write |1: file already closed")));
  EXPECT_TRUE(IsRPCClosed(base::Error::New("write pipe: broken pipe")));
  EXPECT_FALSE(IsRPCClosed(base::Error::New("write pipe: Broken pipe")));
  EXPECT_FALSE(IsRPCClosed(base::Error::New("broken pipe: more")));
}

// The number 5 and the string "5" are separate IDs, in equality and in hash, so an answer with the
// wrong kind of id cannot be paired with a call.
TEST(IDTest, KindsDiffer) {
  EXPECT_NE(Int64ID(5), StringID("5"));
  EXPECT_EQ(Int64ID(5), Int64ID(5));
  EXPECT_FALSE(ID().IsValid());
  EXPECT_NE(std::hash<ID>()(Int64ID(5)), std::hash<ID>()(StringID("5")));
}

// One row of the decode table. The loop reads either the error or the remaining fields, never
// both.
struct DecodeCase {
  std::string name;
  std::string input;
  // A leading '*' is not part of the text: it means that what follows is only the expected
  // beginning.
  std::string error;  // full text; empty for success
  bool request = false;
  ID id;
  std::string method;
  std::string raw;   // Params of a request, Result of a response
  int64_t code = 0;  // of a response's error; 0 for none
};

DecodeCase Fail(std::string name, std::string input, std::string error) {
  DecodeCase c;
  c.name = std::move(name);
  c.input = std::move(input);
  c.error = std::move(error);
  return c;
}

DecodeCase Req(std::string name, std::string input, ID id, std::string method,
               std::string params = "") {
  DecodeCase c;
  c.name = std::move(name);
  c.input = std::move(input);
  c.request = true;
  c.id = std::move(id);
  c.method = std::move(method);
  c.raw = std::move(params);
  return c;
}

// Leaves request false, which makes the loop expect a Response.
DecodeCase Resp(std::string name, std::string input, ID id, std::string result = "",
                int64_t code = 0) {
  DecodeCase c;
  c.name = std::move(name);
  c.input = std::move(input);
  c.id = std::move(id);
  c.raw = std::move(result);
  c.code = code;
  return c;
}

// The limit of 512 levels applies when a value is serialised: 600 nested arrays are refused and
// 500 pass. DecodeMessage has no such limit, as the "deep params" row below shows.
TEST(EncodeTest, DepthLimit) {
  auto deep = nlohmann::json::parse(std::string(600, '[') + std::string(600, ']'));
  auto [req, err] = NewCall(Int64ID(1), "m", deep);
  EXPECT_EQ(err.Message(), "json: nesting deeper than 512 levels");
  EXPECT_TRUE(req.Params.empty());
  auto ok = nlohmann::json::parse(std::string(500, '[') + std::string(500, ']'));
  EXPECT_FALSE(NewCall(Int64ID(2), "m", ok).second);
}

TEST(DecodeTest, Table) {
  // The numeric ids follow the two branches of DecodeID. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so it survives only because integer literals are parsed as int64.
  // 9223372036854775808 is 2^63, one past the largest int64, and is refused. 3.7 and -3.7 go
  // through a double and are cut toward zero, to 3 and -3.
  const std::vector<DecodeCase> cases = {
      Fail("no method no id", R"({"jsonrpc":"2.0"})", "JSON RPC invalid request"),
      Fail("old version", R"({"jsonrpc":"1.0","id":1,"method":"m"})",
           "invalid message version tag 1.0 expected 2.0"),
      Fail("missing version", R"({"id":1,"method":"m"})",
           "invalid message version tag  expected 2.0"),
      Fail("bool id", R"({"jsonrpc":"2.0","id":true,"method":"m"})",
           "invalid message id type <bool>true"),
      Fail("object id", R"({"jsonrpc":"2.0","id":{"a":1},"method":"m"})",
           "invalid message id type <object>{\"a\":1}"),
      Fail("huge id", R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"m"})",
           "invalid message id 9223372036854775808: outside the signed 64-bit range"),
      Fail("huge float id", R"({"jsonrpc":"2.0","id":1e300,"method":"m"})",
           "invalid message id 1e300: outside the signed 64-bit range"),
      Fail("not json", "garbage", "*unmarshaling jsonrpc message: "),
      Fail("array", "[1]",
           "unmarshaling jsonrpc message: cannot unmarshal array into a message object"),
      Fail("method type", R"({"jsonrpc":"2.0","method":5})",
           "unmarshaling jsonrpc message: cannot unmarshal number into field \"method\" of type "
           "string"),
      Fail("error type", R"({"jsonrpc":"2.0","id":1,"error":"x"})",
           "unmarshaling jsonrpc message: cannot unmarshal string into field \"error\" of type "
           "object"),
      Req("fraction id", R"({"jsonrpc":"2.0","id":3.7,"method":"m"})", Int64ID(3), "m"),
      Req("negative fraction id", R"({"jsonrpc":"2.0","id":-3.7,"method":"m"})", Int64ID(-3), "m"),
      Req("big exact id", R"({"jsonrpc":"2.0","id":9007199254740993,"method":"m"})",
          Int64ID(9007199254740993), "m"),
      Req("string id", R"({"jsonrpc":"2.0","id":"7","method":"m","params":[1, 2]})", StringID("7"),
          "m", "[1, 2]"),
      Req("null id is notification", R"({"jsonrpc":"2.0","id":null,"method":"m"})", ID(), "m"),
      Req("null params kept", R"({"jsonrpc":"2.0","method":"m","params":null})", ID(), "m", "null"),
      Req("method wins over result", R"({"jsonrpc":"2.0","id":1,"method":"m","result":1})",
          Int64ID(1), "m"),
      Resp("empty response", R"({"jsonrpc":"2.0","id":2})", Int64ID(2)),
      Resp("null result", R"({"jsonrpc":"2.0","id":2,"result":null})", Int64ID(2), "null"),
      Resp("raw result bytes",
           "{ \"result\" :\t{\"a\" : [1,\n2]} , \"id\":2,\"jsonrpc\":\"2.0\",\"x\":1}", Int64ID(2),
           "{\"a\" : [1,\n2]}"),
      Resp("error object", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"nope"}})",
           Int64ID(2), "", -32601),
      Resp("null error", R"({"jsonrpc":"2.0","id":2,"error":null,"result":1})", Int64ID(2), "1"),
      // A deeply nested id is refused with a short sample of its bytes, not by
      // printing the value.
      Fail("deep id",
           R"({"jsonrpc":"2.0","id":)" + std::string(100000, '[') + std::string(100000, ']') +
               R"(,"method":"m"})",
           "invalid message id type <array>" + std::string(64, '[') + "..."),
      // Deep params are not this layer's business: they stay raw text.
      Req("deep params",
          R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(5000, '[') +
              std::string(5000, ']') + "}",
          ID(), "m", std::string(5000, '[') + std::string(5000, ']')),
      // Unpaired surrogate escapes (as Node writes them) and stray bytes in
      // strings are read as U+FFFD instead of refusing the message.
      Req("lone surrogate", R"({"jsonrpc":"2.0","method":"m","params":{"message":"a\ud800b"}})",
          ID(), "m", R"({"message":"a\ufffdb"})"),
      Req("surrogate pair kept", R"({"jsonrpc":"2.0","method":"m","params":["\ud83d\ude00"]})",
          ID(), "m", R"(["\ud83d\ude00"])"),
      Req("surrogate string id", R"({"jsonrpc":"2.0","id":"\udc00","method":"m"})",
          StringID("\xEF\xBF\xBD"), "m"),
      Req("stray byte", "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":[\"caf\xe9\"]}", ID(),
          "m", "[\"caf\xEF\xBF\xBD\"]"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeMessage(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      if (c.error[0] == '*') {
        EXPECT_EQ(got.err.Message().rfind(c.error.substr(1), 0), 0u) << got.err.Message();
      } else {
        EXPECT_EQ(got.err.Message(), c.error);
      }
      // A failed decode has no message to inspect.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err.Message();
    if (c.request) {
      // get_if gives null for the other alternative, and the ASSERT after it ends the test before
      // the pointer is used.
      const auto* req = std::get_if<Request>(&got.value);
      ASSERT_NE(req, nullptr);
      EXPECT_EQ(req->ID, c.id);
      EXPECT_EQ(req->Method, c.method);
      EXPECT_EQ(req->Params, c.raw);
    } else {
      const auto* resp = std::get_if<Response>(&got.value);
      ASSERT_NE(resp, nullptr);
      EXPECT_EQ(resp->ID, c.id);
      EXPECT_EQ(resp->Result, c.raw);
      // The text and the predefined error below are fixed, so a new row with a nonzero code must
      // use -32601 and "nope", or this block has to change.
      if (c.code) {
        ASSERT_TRUE(resp->Error);
        EXPECT_EQ(resp->Error.Message(), "nope");
        EXPECT_TRUE(resp->Error.Is(ErrMethodNotFound()));
      } else {
        EXPECT_FALSE(resp->Error);
      }
    }
  }
  // The bare invalid-request error is the shared value itself.
  EXPECT_EQ(DecodeMessage(R"({"jsonrpc":"2.0"})").err, ErrInvalidRequest());
}

TEST(DecodeTest, UnpairedSurrogateInErrorMessage) {
  auto got =
      DecodeMessage(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"x\udfff"}})");
  ASSERT_TRUE(got.ok()) << got.err.Message();
  const auto& resp = std::get<Response>(got.value);
  EXPECT_EQ(resp.Error.Message(), "x\xEF\xBF\xBD");
  EXPECT_TRUE(resp.Error.Is(ErrInternal()));
}

TEST(DecodeTest, RoundTrip) {
  auto [req, e1] = NewCall(StringID("x"), "m", nlohmann::json{{"k", "v"}});
  ASSERT_FALSE(e1);
  auto back = DecodeMessage(Encode(req));
  ASSERT_TRUE(back.ok());
  const auto& r = std::get<Request>(back.value);
  EXPECT_EQ(r.ID, req.ID);
  EXPECT_EQ(r.Method, "m");
  // Params are compared as raw text, so this also checks that neither direction reformats them.
  EXPECT_EQ(r.Params, req.Params);

  Response resp{{}, NewWireError(-32002, "closing", "[1]"), Int64ID(9)};
  auto back2 = DecodeMessage(Encode(resp));
  ASSERT_TRUE(back2.ok());
  const auto& r2 = std::get<Response>(back2.value);
  EXPECT_EQ(r2.ID, Int64ID(9));
  EXPECT_EQ(r2.Error.Message(), "closing");
  EXPECT_TRUE(r2.Error.Is(ErrServerClosing()));
  // Neither Message() nor Is() exposes the data, so the WireError itself is fetched from the
  // chain.
  EXPECT_EQ(r2.Error.As<WireError>()->Data, "[1]");
}

}  // namespace
}  // namespace jsonrpc2
