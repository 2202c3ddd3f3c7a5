// A time limit on every request to the language server.
//
// The wrapper forwards Call, Notify and Close to the connection; each Await of
// a call it made ends at the latest after the limit (counted from the Await),
// with "no answer to METHOD within N ms", an error that matches
// ErrNoAnswerInTime(). A server that loses or mismatches an ID, or is too busy
// to answer, then costs one item, never a Prepare or Evaluate that waits for
// ever. Thread-safe like the connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "provider/provider.h"

namespace base_service_client {

// Matched (Is) by the error of a request the server did not answer within the
// limit: the answer is unknown, unlike an error the server sent.
const base::Error& ErrNoAnswerInTime();

// limit <= 0 means no limit: conn itself is returned.
std::shared_ptr<provider::RPCClient> WithRequestTimeLimit(std::shared_ptr<provider::RPCClient> conn,
                                                          std::chrono::milliseconds limit);

}  // namespace base_service_client
