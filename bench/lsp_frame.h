// The benchmark tools' framing: the one the fake language server uses too, so
// that every test and measuring tool speaks the same, product-independent
// Content-Length framing.
#pragma once

#include "test_support/lsp_frame.h"

namespace bench {

using test_support::FrameReader;
using test_support::WriteAll;
using test_support::WriteFrame;

}  // namespace bench
