# Moves generated protobuf/gRPC C++ code from namespace "provider" (the proto
# package) into "provider::pb".
#
# Why a rewrite: the proto package must stay "provider" because it names the
# services and messages on the wire ("/provider.ProviderService/Init",
# "provider.Config") and in reflection, and protoc derives the C++ namespace
# from the package with no option to change it. The C++ namespace "provider"
# already holds the hand-written records of the same names (Capability, Proxy,
# Location, ...) that every module uses, so one of the two has to move, and
# moving the generated code touches one directory instead of all of them.
#
# Why it is safe: only C++ scopes are rewritten, in three exact forms that
# protoc writes for scopes and nowhere else: the qualified prefix
# "::provider::", the opening line "namespace provider {" and the closing
# comment "}  // namespace provider". Everything the wire and reflection see is
# data, not C++ scope, and contains none of them: the serialized file
# descriptor (package, full message names), the method paths
# ("/provider.ProviderService/..."), and the insertion-point comments
# ("class_scope:provider.Config"). The server tests read the package, file name
# and services back through reflection and call every method by its path, so a
# rewrite that touched them would fail there.
#
# Should a protoc upgrade write these forms differently, the rewrite would
# silently do nothing or leave an unbalanced namespace; the checks below make
# that a build error instead.
#
# Usage: cmake -DIN=<generated file> -DOUT=<rewritten file> -P pb_namespace.cmake
file(READ "${IN}" text)

string(REGEX MATCHALL "namespace provider {" opens "${text}")
string(REGEX MATCHALL "}  // namespace provider\n" closes "${text}")
list(LENGTH opens n_open)
list(LENGTH closes n_close)
if(n_open EQUAL 0 OR NOT n_open EQUAL n_close)
  message(FATAL_ERROR "pb_namespace: ${IN}: expected matching 'namespace provider {' and "
                      "'}  // namespace provider' lines, found ${n_open} and ${n_close}")
endif()
if(text MATCHES "::provider::pb::")
  message(FATAL_ERROR "pb_namespace: ${IN} already mentions provider::pb")
endif()

string(REPLACE "::provider::" "::provider::pb::" text "${text}")
string(REPLACE "namespace provider {" "namespace provider {\nnamespace pb {" text "${text}")
string(REPLACE "}  // namespace provider\n" "}  // namespace pb\n}  // namespace provider\n" text "${text}")
file(WRITE "${OUT}" "${text}")
