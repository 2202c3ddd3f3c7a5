// The keys the JSON-RPC transport labels its spans and metrics with.
#pragma once

#include "event/keys.h"

namespace event::tag {

const keys::String& Method();        // "method"
const keys::String& StatusCode();    // "status.code": "OK" or "ERROR"
const keys::String& RPCID();         // "id"
const keys::String& RPCDirection();  // "direction": "in" or "out"
const keys::Int64& Started();        // "started": count of started RPCs
const keys::Int64& ReceivedBytes();  // "received_bytes"
const keys::Int64& SentBytes();      // "sent_bytes"

}  // namespace event::tag
