// A listing's principals handed on in batches: none lost or doubled at a batch's edge, a
// listing shorter than one batch answered as without a sink, and a sink that refuses ends it.
#include "framework/messages/principal_batches.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/messages/message_tags.h"

namespace {

constexpr size_t kBatch = QORPrincipalListing::kBatchSize;
constexpr uint32_t kTag = qor_tag::kUserAnswer;

boost::shared_ptr<QORSecurityPrincipal> principal(const std::string& name) {
  auto p = boost::make_shared<QORSecurityPrincipal>();
  p->name = QORAuthName(name, "");
  return p;
}

std::string nameOf(const QORMessageNode& element) {
  const QORMessageNode* name = element.child(qor_tag::kPrincipalName);
  const QORMessageNode* text = name != nullptr ? name->child(qor_tag::kNameText) : nullptr;
  return text != nullptr ? std::string(text->value()) : std::string();
}

// Reads every batch it takes; refuses the batch numbered `refuseAt` (from 1) with kFailed.
class RecordingSink : public QORPrincipalSink {
 public:
  int take(const QORMessage& batch) override {
    sizes.push_back(batch.root().childCount());
    for (const QORMessageNode* c = batch.root().firstChild(); c; c = c->nextSibling()) {
      EXPECT_EQ(kTag, c->tag());
      ++times[nameOf(*c)];
      order.push_back(nameOf(*c));
    }
    if (sizes.size() == refuseAt) {
      setErrorMessage("the reader has gone");
      return qor_result::kFailed;
    }
    return qor_result::kOk;
  }
  size_t refuseAt = 0;
  std::vector<size_t> sizes;
  std::map<std::string, int> times;
  std::vector<std::string> order;
};

std::string nameNumber(size_t i) { return "u" + std::to_string(i); }

TEST(PrincipalBatches, EveryPrincipalArrivesOnceWhateverTheCountBesideTheBatchSize) {
  for (size_t count : {size_t{0}, size_t{1}, kBatch - 1, kBatch, kBatch + 1, 2 * kBatch - 1,
                       2 * kBatch, 2 * kBatch + 1, 5 * kBatch + 7}) {
    SCOPED_TRACE(count);
    RecordingSink sink;
    QORPrincipalSinkScope scope(&sink);
    QORPrincipalSet out;
    QORPrincipalListing listing(&out, kTag);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(0, qorListPrincipal(&out, principal(nameNumber(i))));
    ASSERT_EQ(0, listing.finish(qor_result::kOk));

    // Shorter than a batch: the reply holds them, as without a sink.
    EXPECT_EQ(count >= kBatch, listing.streamed());
    EXPECT_EQ(listing.streamed() ? 0 : count, out.size());
    size_t handedOn = 0;
    for (size_t size : sink.sizes) {
      EXPECT_LE(size, kBatch);
      EXPECT_GT(size, 0u);
      handedOn += size;
    }
    EXPECT_EQ(listing.streamed() ? count : 0, handedOn);
    for (const auto& [name, times] : sink.times) EXPECT_EQ(1, times) << name;
    // In the order they were made.
    for (size_t i = 0; i < sink.order.size(); ++i) EXPECT_EQ(nameNumber(i), sink.order[i]);
  }
}

TEST(PrincipalBatches, ANameThatCameBeforeIsDroppedAcrossBatchesAsTheSetDropsIt) {
  RecordingSink sink;
  QORPrincipalSinkScope scope(&sink);
  QORPrincipalSet out;
  QORPrincipalListing listing(&out, kTag);
  for (size_t i = 0; i < kBatch + 10; ++i) ASSERT_EQ(0, qorListPrincipal(&out, principal(nameNumber(i))));
  ASSERT_EQ(0, qorListPrincipal(&out, principal(nameNumber(3))));  // in the first batch, gone
  ASSERT_EQ(0, listing.finish(qor_result::kOk));
  EXPECT_EQ(kBatch + 10, sink.order.size());
  EXPECT_EQ(1, sink.times[nameNumber(3)]);
}

TEST(PrincipalBatches, WithoutSinkOrForAnotherSetTheSetTakesEveryPrincipal) {
  QORPrincipalSet out, other;
  {
    QORPrincipalListing listing(&out, kTag);
    for (size_t i = 0; i < kBatch + 1; ++i) ASSERT_EQ(0, qorListPrincipal(&out, principal(nameNumber(i))));
    EXPECT_EQ(0, listing.finish(qor_result::kOk));
    EXPECT_FALSE(listing.streamed());
  }
  EXPECT_EQ(kBatch + 1, out.size());

  // A back end's own lookup into a set of its own never reaches the host's sink.
  RecordingSink sink;
  QORPrincipalSinkScope scope(&sink);
  QORPrincipalSet listed;
  QORPrincipalListing listing(&listed, kTag);
  for (size_t i = 0; i < kBatch + 1; ++i) ASSERT_EQ(0, qorListPrincipal(&other, principal(nameNumber(i))));
  EXPECT_EQ(0, listing.finish(qor_result::kOk));
  EXPECT_EQ(kBatch + 1, other.size());
  EXPECT_TRUE(sink.sizes.empty());
}

TEST(PrincipalBatches, ARefusedBatchEndsTheListingWithTheSinksCode) {
  RecordingSink sink;
  sink.refuseAt = 2;
  QORPrincipalSinkScope scope(&sink);
  QORPrincipalSet out;
  QORPrincipalListing listing(&out, kTag);
  int stopped = 0;
  size_t made = 0;
  while (stopped == 0 && made < 10 * kBatch) stopped = qorListPrincipal(&out, principal(nameNumber(made++)));
  EXPECT_EQ(qor_result::kFailed, stopped);
  EXPECT_EQ(2 * kBatch, made);  // the back end stops at the refusal, not at its last entry
  EXPECT_EQ(qor_result::kFailed, qorListPrincipal(&out, principal("late")));
  EXPECT_EQ(qor_result::kFailed, listing.finish(qor_result::kOk));
  EXPECT_EQ("the reader has gone", getErrorMessage());
  EXPECT_EQ(2u, sink.sizes.size());

  // A failure of the back end after batches went out is the back end's.
  RecordingSink second;
  QORPrincipalSinkScope inner(&second);
  QORPrincipalSet more;
  QORPrincipalListing failing(&more, kTag);
  for (size_t i = 0; i < kBatch + 3; ++i) ASSERT_EQ(0, qorListPrincipal(&more, principal(nameNumber(i))));
  EXPECT_EQ(qor_result::kNotFound, failing.finish(qor_result::kNotFound));
  EXPECT_EQ(1u, second.sizes.size());  // the rest after a failure is not handed on
}

}  // namespace
