// The JSON-RPC 2.0 transport: messages, framing, connections, handlers.
#pragma once

#include "jsonrpc2_v2/conn.h"
#include "jsonrpc2_v2/frame.h"
#include "jsonrpc2_v2/messages.h"
#include "jsonrpc2_v2/rpcerr.h"
#include "jsonrpc2_v2/serve.h"
#include "jsonrpc2_v2/stream.h"
#include "jsonrpc2_v2/wire.h"
