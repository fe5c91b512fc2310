/*
 * Routes each principal a back end lists either into its output set or, in batches, to the
 * thread's sink. A listing captures the sink when it is constructed, so the sink scope must
 * already be in place; qorListPrincipal then finds the listing by its output pointer, add collects
 * principals and drops repeats, and finish settles what is left. Both thread-local pointers are
 * restored from links saved in the objects, so scopes and listings must end in reverse order of
 * creation.
 */
#include "framework/messages/principal_batches.h"

#include <utility>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"

namespace {

thread_local QORPrincipalSink* threadSink = nullptr;
thread_local QORPrincipalListing* openListing = nullptr;

}  // namespace

QORPrincipalSink::~QORPrincipalSink() = default;

int QORPrincipalSink::takeRecords(const QORPrincipalBatch& batch, uint32_t tag) {
  QORMessage message;
  std::unique_ptr<QORMessageIterator> it = message.createIterator();
  it->reserveChildren(batch.size());
  int rc = qor_result::kOk;
  // Codes are OR-ed so that a failure stays visible after later records succeed; the mixed value
  // is only compared with kOk, not returned.
  for (const auto& principal : batch) rc |= QORSecurityPrincipal::Writer::write(*it, tag, *principal);
  it.reset();
  if (rc != qor_result::kOk) {
    setErrorMessage("A principal of the listing cannot be written into its reply.");
    return qor_result::kFailed;
  }
  return take(message);
}

QORPrincipalSinkScope::QORPrincipalSinkScope(QORPrincipalSink* sink) : previous_(threadSink) {
  threadSink = sink;
}

QORPrincipalSinkScope::~QORPrincipalSinkScope() { threadSink = previous_; }

QORPrincipalListing::QORPrincipalListing(QORPrincipalSet* out, uint32_t tag)
    : out_(out), tag_(tag), sink_(threadSink), previous_(openListing) {
  openListing = this;
  if (sink_ != nullptr) waiting_.reserve(kBatchSize);
}

QORPrincipalListing::~QORPrincipalListing() { openListing = previous_; }

QORPrincipalListing* QORPrincipalListing::openFor(const QORPrincipalSet* out) {
  QORPrincipalListing* listing = openListing;
  return listing != nullptr && listing->out_ == out && out != nullptr ? listing : nullptr;
}

int QORPrincipalListing::add(boost::shared_ptr<QORSecurityPrincipal> principal) {
  if (stopped_ != 0) return stopped_;
  if (!principal) return qor_result::kOk;
  if (sink_ == nullptr) {
    // NSS and directory lists are mostly in name order already; the hint makes that cheap.
    out_->insert(out_->end(), std::move(principal));
    return qor_result::kOk;
  }
  // Principals compare by name, domain and realm; a listing's principals share their realm.
  if (!seen_.take(principal->name.name.get(), principal->name.domain.get())) return qor_result::kOk;
  waiting_.push_back(std::move(principal));
  // With a batch size of 256, the 255th principal still waits and the 256th sends the batch.
  return waiting_.size() < kBatchSize ? qor_result::kOk : handOn();
}

int QORPrincipalListing::handOn() {
  streamed_ = true;
  stopped_ = sink_->takeRecords(waiting_, tag_);
  // The batch's records go here, so that the next batch is all the listing holds.
  waiting_.clear();
  return stopped_;
}

int QORPrincipalListing::finish(int code) {
  // The back end's own error wins; if it ignored the refusal and ended with 0, the sink's code is
  // still reported.
  if (stopped_ != 0) return code != qor_result::kOk ? code : stopped_;
  // Without a sink nothing ever waits, so this insert adds nothing and `code` passes through.
  if (!streamed_) {
    out_->insert(waiting_.begin(), waiting_.end());
    waiting_.clear();
    return code;
  }
  if (code != qor_result::kOk) return code;
  return waiting_.empty() ? qor_result::kOk : handOn();
}

int qorListPrincipal(QORPrincipalSet* out, boost::shared_ptr<QORSecurityPrincipal> principal) {
  if (QORPrincipalListing* listing = QORPrincipalListing::openFor(out)) {
    return listing->add(std::move(principal));
  }
  if (out != nullptr && principal) out->insert(out->end(), std::move(principal));
  return qor_result::kOk;
}
