// The wire form of an evaluation's answer, written straight from its records.
//
// A large answer (hundreds of thousands of incidents) built as protobuf
// objects costs a message, a Struct, a map entry and a Value per incident
// before a byte is serialized. For the answers evaluations give (variables
// that are strings), the bytes are written here directly from the records:
// the message is the one the conversion builds (byte for byte, but for the
// order of the entries of a map with several, which the wire leaves free).
// Its field numbers are the generated schema's own; a field the schema gains
// fails the writer's test until the writer writes it.
//
// Free functions, no state; any thread.
#pragma once

#include <string>

#include "provider/provider.h"

namespace provider::convert {

// Appends to out the serialized ProviderEvaluateResponse message that
// ProviderEvaluateResponseToMessage would build from resp (its
// incidents of Found included, after the others, as TakeFound would make
// them), and answers true. Answers false, with out unchanged, for an answer it does not
// write itself: a map (variables or template context) with a key that is not
// UTF-8 or a value that is not a UTF-8 string. Those take the converting way,
// which reports what it refuses. False too if the lengths written do not add
// up (a fault of the writer; the converting way then answers instead). File
// URIs and link texts that are not UTF-8 are written with U+FFFD for their
// ill-formed parts, as the conversion does.
bool AppendEvaluateResponseWire(const ProviderEvaluateResponse& resp, std::string* out);

}  // namespace provider::convert
