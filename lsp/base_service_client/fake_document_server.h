// An in-process language server for tests of the symbol cache under
// concurrency: it keeps the documents the client opened and answers from
// their text, after a random delay drawn from a seeded generator.
//
//   textDocument/didOpen / didClose: open and close a document. Opening a
//     document that is open, or closing one that is not, is a protocol
//     violation and is counted.
//   textDocument/documentSymbol: one symbol named "(file)" spanning the text.
//   textDocument/definition: the identifier that ends at (or contains) the
//     position, in the same document; null where there is none.
//   A request for a document that is not open is counted as a violation and
//   answered with an error.
//   Anything else answers null.
//
// The shared fake server (test_support) does the work; this only chooses its
// behaviour. See test_support/in_process_server.h for HoldOpens, Calls and
// Notifications.
#pragma once

#include <cstdint>

#include "jsonrpc2_v2/rpc_client.h"
#include "test_support/fake_language_server.h"
#include "test_support/in_process_server.h"

namespace base_service_client::testing {

class FakeDocumentServer
    : public test_support::InProcessServer<jsonrpc2::RPCClient, jsonrpc2::AsyncCall> {
 public:
  explicit FakeDocumentServer(uint64_t seed, int maxDelayMs = 0)
      : InProcessServer(nlohmann::json::object(), DocumentBehaviour(seed, maxDelayMs)) {}

 private:
  static test_support::Behaviour DocumentBehaviour(uint64_t seed, int maxDelayMs) {
    test_support::Behaviour b;
    b.track_documents = true;
    b.document_symbols = test_support::Behaviour::Symbols::kWholeFile;
    b.definition = test_support::Behaviour::Definition::kWordAt;
    b.seed = seed;
    b.max_delay_ms = maxDelayMs;
    return b;
  }
};

}  // namespace base_service_client::testing
