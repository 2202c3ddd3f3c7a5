// Verification of the bearer tokens that guard the gRPC services: compact JSON
// Web Tokens signed with HMAC (HS256, HS384 or HS512) under a shared secret.
//
// Stateless and safe to call from any thread.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace provider::server {

// Verifies token against secret at time now and returns its claims. Any other
// algorithm (including "none") fails; "exp" (when present) must lie after now
// and "nbf" (when present) must not lie after now. The signature comparison
// takes the same time wherever the first differing byte is.
base::Result<nlohmann::json> VerifyJWT(
    std::string_view token, std::string_view secret,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace provider::server
