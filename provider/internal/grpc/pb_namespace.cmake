# Moves generated protobuf/gRPC C++ code from namespace "provider" (the proto
# package) into "provider::pb". The proto package must stay "provider" because
# it names the services on the wire ("/provider.ProviderService/Init") and in
# reflection, but the C++ namespace "provider" already holds the hand-written
# records of the same names (Capability, Proxy, Location, ...). Only C++ scopes
# are rewritten; the descriptor, full message names and method paths are
# untouched.
#
# Usage: cmake -DIN=<generated file> -DOUT=<rewritten file> -P pb_namespace.cmake
file(READ "${IN}" text)
string(REPLACE "::provider::" "::provider::pb::" text "${text}")
string(REPLACE "namespace provider {" "namespace provider {\nnamespace pb {" text "${text}")
string(REPLACE "}  // namespace provider\n" "}  // namespace pb\n}  // namespace provider\n" text "${text}")
file(WRITE "${OUT}" "${text}")
