#include "framework/messages/principal_batches.h"

#include <utility>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"

namespace {

thread_local QORPrincipalSink* threadSink = nullptr;
thread_local QORPrincipalListing* openListing = nullptr;

// Principals compare by name, domain and realm; a listing's principals share their realm.
std::string nameKey(const QORSecurityPrincipal& principal) {
  std::string key = principal.name.name.get();
  key += '\0';
  key += principal.name.domain.get();
  return key;
}

}  // namespace

QORPrincipalSink::~QORPrincipalSink() = default;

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
  if (!seen_.insert(nameKey(*principal)).second) return qor_result::kOk;
  waiting_.push_back(std::move(principal));
  return waiting_.size() < kBatchSize ? qor_result::kOk : handOn();
}

int QORPrincipalListing::handOn() {
  streamed_ = true;
  batch_.clear();
  std::unique_ptr<QORMessageIterator> it = batch_.createIterator();
  it->reserveChildren(waiting_.size());
  int rc = qor_result::kOk;
  for (const auto& principal : waiting_) rc |= QORSecurityPrincipal::Writer::write(*it, tag_, *principal);
  it.reset();
  waiting_.clear();
  if (rc != qor_result::kOk) {
    setErrorMessage("A principal of the listing cannot be written into its reply.");
    stopped_ = qor_result::kFailed;
    return stopped_;
  }
  stopped_ = sink_->take(batch_);
  batch_.clear();
  return stopped_;
}

int QORPrincipalListing::finish(int code) {
  if (stopped_ != 0) return code != qor_result::kOk ? code : stopped_;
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
