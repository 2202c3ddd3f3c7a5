// The wire form of a message (one JSON object), the JSON-RPC error object and
// the transport's predefined errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "jsonrpc2_v2/messages.h"

namespace jsonrpc2 {

// The JSON-RPC error object, usable as an error node. Its text is Message
// alone; it matches any other WireError with the same Code (messages are not
// compared), so a peer's -32601 answer matches ErrMethodNotFound().
class WireError : public base::ErrorNode {
 public:
  WireError(int64_t code, std::string message, std::string data = "")
      : Code(code), Text(std::move(message)), Data(std::move(data)) {}
  std::string Message() const override { return Text; }
  bool Matches(const base::ErrorNode& target) const override;

  int64_t Code;
  std::string Text;
  std::string Data;  // raw JSON; empty when absent
};

// A new error value holding a WireError.
base::Error NewWireError(int64_t code, std::string message, std::string data = "");

// The predefined errors: shared values; test with Error::Is or ==, never text.
const base::Error& ErrInvalidRequest();  // -32600 "JSON RPC invalid request"
const base::Error& ErrMethodNotFound();  // -32601 "JSON RPC method not found"
const base::Error& ErrInternal();        // -32603 "JSON RPC internal error"
const base::Error& ErrUnknown();         // -32001 "JSON RPC unknown error"
const base::Error& ErrServerClosing();   // -32002 "JSON RPC server is closing"
const base::Error& ErrClientClosing();   // -32003 "JSON RPC client is closing"
// Returned by a handler for a method it does not serve (no wire code).
const base::Error& ErrNotHandled();  // "JSON RPC not handled"
// Returned by a handler that will answer later through Connection::Respond.
const base::Error& ErrAsyncResponse();  // "JSON RPC asynchronous response"

// The error object that represents err on the wire: err's own WireError when
// it is one; otherwise its full text with the code of the first WireError in
// its chain (0 when none). Null for a nil error.
std::shared_ptr<const WireError> ToWireError(const base::Error& err);

// The JSON text of one message: keys "jsonrpc","id","method","params",
// "result","error" in that order, empty ones left out, no white space.
base::Result<std::string> EncodeMessage(const Message& msg);
// One message from one JSON text. Raw params/result are the exact bytes of the
// values in data.
base::Result<Message> DecodeMessage(std::string_view data);

// The double-quoted escaped form error texts use (the form %q prints).
using base::Quote;

}  // namespace jsonrpc2
