// The outcome of a request as the agent service hands it to qorauth, its client: every field
// of a RequestOutcome and the reply message itself, element by element, byte for byte. qorauth
// prints it with the printers it prints an in-process outcome with, so that both ways print the
// same bytes (the JSON object alone could not carry text that is not UTF-8 as plain output
// shows it).
//
// Layout, little-endian: "QOROUT1\n"; int32 result; int32 refused right; text usage error;
// text reply message; byte answered; when answered, the reply's root element. A text is a
// uint32 length and its bytes; an element is uint32 tag, text type, text value, uint32 child
// count and its children. Then, only for an answer from the service's cache: byte 'C', bytes
// offline, offline login, incomplete (0 or 1), int64 age in seconds.
//
// Threads: plain functions.
#pragma once

#include <string>
#include <string_view>

#include "host/request_outcome.h"

// The media type that names this form in HTTP.
inline constexpr const char kOutcomeMediaType[] = "application/vnd.qor.outcome";

std::string encodeOutcome(const RequestOutcome& outcome);

// 0 and *out; -1 with *error for bytes that are not an outcome of this form (wrong magic,
// lengths past the end, nesting deeper than a message may, bytes left over).
int decodeOutcome(std::string_view bytes, RequestOutcome* out, std::string* error);
