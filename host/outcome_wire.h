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

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "framework/messages/message.h"
#include "host/request_outcome.h"

// The media type that names this form in HTTP.
inline constexpr const char kOutcomeMediaType[] = "application/vnd.qor.outcome";

std::string encodeOutcome(const RequestOutcome& outcome);

// 0 and *out; -1 with *error for bytes that are not an outcome of this form (wrong magic,
// lengths past the end, nesting deeper than a message may, bytes left over).
int decodeOutcome(std::string_view bytes, RequestOutcome* out, std::string* error);

// A listing's outcome as the service streams it, batch by batch while the listing runs: frames
// of a kind byte, a uint32 length and an outcome of the form above: 'B' a batch (its answer's
// root holds the batch's principals), any number of them, then one 'E', the request's outcome.
inline constexpr const char kOutcomeStreamMediaType[] = "application/vnd.qor.outcome-stream";
// The most one frame may take: a batch of large principals, far below what a reader should
// hold for one.
inline constexpr size_t kMaxFrameBytes = 256u << 20;

std::string encodeBatchFrame(const QORMessage& batch);
std::string encodeEndFrame(const RequestOutcome& outcome);

// Takes the whole frames at the start of *bytes out of it: each batch to `batch` (whose
// non-zero answer stops with -1), the end's outcome into *end with *ended set. What is left is
// the start of a frame still on the way. -1 with *error for bytes that are no such frames,
// a frame past kMaxFrameBytes, or bytes after the end.
int takeFrames(std::string* bytes, const std::function<int(const QORMessage&)>& batch,
               RequestOutcome* end, bool* ended, std::string* error);
