// A listing's principals handed on in batches while the listing runs, so that neither the
// reply message nor the principal set ever holds the whole answer.
//
// A host that wants them sets a QORPrincipalSink for its thread (QORPrincipalSinkScope) around
// the request. The request object opens a QORPrincipalListing around the back end's call, on
// the set the back end fills; back ends hand every principal they make to qorListPrincipal(),
// as the entries arrive. With a sink set, principals go to it kBatchSize at a time, written as
// the reply writes them (one element `tag` each, below the batch's root); fewer than one batch
// wait, so that a listing that ends before its first batch went out puts them into the set and
// answers as without a sink. Without a sink, or for a set no listing is open on (a back end's
// own lookups), qorListPrincipal inserts into the set as it always did.
//
// Once batches go out, principals come in the order the back end makes them, not in the set's
// order; one whose name came before in the same listing is dropped, as the set drops it.
//
// A sink that shows principals itself takes each batch as the records the back end made
// (takeRecords); the others take it written as the reply would hold it (take), which costs a
// message built and walked per batch.
//
// Threads: the sink and the open listing belong to the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "framework/base/export.h"
#include "framework/messages/message.h"
#include "framework/messages/taken_names.h"
#include "framework/security/security_principal.h"

// The principals of one batch, in the order the back end made them; none is null.
using QORPrincipalBatch = std::vector<boost::shared_ptr<QORSecurityPrincipal>>;

class QOR_FRAMEWORK_API QORPrincipalSink {
 public:
  virtual ~QORPrincipalSink();
  // One batch: `batch`'s root holds one principal element each (the reply's layout). 0 goes on;
  // any other result code ends the listing with it (the reader has gone, or the batch cannot
  // be shown), with the error message set.
  virtual int take(const QORMessage& batch) = 0;
  // The same batch as records, each to be shown as element `tag` of the reply. Answers as
  // take(); by default writes them into a message and hands that to take().
  virtual int takeRecords(const QORPrincipalBatch& batch, uint32_t tag);
};

// Sets the sink of the calling thread while it lives (the one before it comes back after).
class QOR_FRAMEWORK_API QORPrincipalSinkScope {
 public:
  explicit QORPrincipalSinkScope(QORPrincipalSink* sink);
  ~QORPrincipalSinkScope();
  QORPrincipalSinkScope(const QORPrincipalSinkScope&) = delete;
  QORPrincipalSinkScope& operator=(const QORPrincipalSinkScope&) = delete;

 private:
  QORPrincipalSink* previous_;
};

// One listing into `out`, open on the calling thread while it lives (see the header).
class QOR_FRAMEWORK_API QORPrincipalListing {
 public:
  static constexpr size_t kBatchSize = 256;

  QORPrincipalListing(QORPrincipalSet* out, uint32_t tag);
  ~QORPrincipalListing();
  QORPrincipalListing(const QORPrincipalListing&) = delete;
  QORPrincipalListing& operator=(const QORPrincipalListing&) = delete;

  // Ends the listing with the back end's `code`. A listing that went out in batches hands on
  // the rest when `code` is 0; one that did not puts what waits into the set, as a back end
  // without batches would have left it. The result:
  // `code`, or the sink's code when it refused the last batch.
  int finish(int code);
  // Whether any batch went to the sink.
  bool streamed() const { return streamed_; }

  // For qorListPrincipal: takes a principal of this listing. 0, or the sink's code.
  int add(boost::shared_ptr<QORSecurityPrincipal> principal);
  // The listing open on this thread for `out`, or null.
  static QORPrincipalListing* openFor(const QORPrincipalSet* out);

 private:
  int handOn();

  QORPrincipalSet* out_;
  uint32_t tag_;
  QORPrincipalSink* sink_;
  QORPrincipalListing* previous_;
  QORPrincipalBatch waiting_;
  QORTakenNames seen_;  // names taken, with a sink
  bool streamed_ = false;
  int stopped_ = 0;  // the sink's code, once it refused a batch
};

// What back ends call for every principal of a listing into `out` (see the header). 0, or the
// code that must end the listing (the sink refused a batch; the error message is set).
[[nodiscard]] QOR_FRAMEWORK_API int qorListPrincipal(
    QORPrincipalSet* out, boost::shared_ptr<QORSecurityPrincipal> principal);
