// `cache list` and `cache flush` (GET and DELETE /v1/cache): what the directory cache holds,
// by realm, kind and subject, with its age; and dropping it. A listing shows which names and
// SIDs are kept and when the directory last gave them, never a verifier nor a kept answer, and
// needs the right to query principals (45), as the lookups that would show the same do. A flush
// can take offline logins away, so it needs the right to change principals (46). Root holds
// both.
//
// Threads: safe for concurrent use, as DirectoryCache is.
#pragma once

#include "host/client_context.h"
#include "host/command_line.h"
#include "host/request_outcome.h"
#include "service/cache/directory_cache.h"

// REQUIRES: options.command is kCacheList or kCacheFlush.
RequestOutcome answerCacheCommand(const Options& options, const ClientIdentity& client,
                                  const SnapshotPtr& snapshot, DirectoryCache& cache);
