/*
 * Builds the health reply as indented JSON in a string. For a client that passes mayReadRealms(),
 * realms() takes the current configuration snapshot, lists the realms through a request object of
 * its own, and looks up a probe name in each directory realm; the service's own state follows. The
 * lookups run one after another within the call, so the reply takes as long as all of them
 * together.
 */
#include "service/health.h"

#include <rapidjson/prettywriter.h>

#include "framework/base/result_codes.h"
#include "framework/security/realm.h"
#include "front/authm_local.h"
#include "host/output_buffer.h"

namespace {

constexpr int kRightReadRealms = 13;
const char kProbeName[] = "qorauthd-health-probe";

using Writer = rapidjson::PrettyWriter<OutputBuffer>;

void text(Writer& w, const std::string& value) {
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// Whether the realm's back end answers a lookup: found or not found both mean it does.
void realmState(QORAuthMLocal& authm, const QORRealm& realm, Writer& w) {
  QORAuthName probe;
  probe.name.set(kProbeName);
  probe.realmId = realm.id;
  QORSID sid;
  const int rc = authm.getSID(&sid, probe);
  // The probe name is not expected to exist, so kNotFound is the usual sign of a working back end;
  // other codes count as no answer and their message is reported.
  const bool answers = rc == qor_result::kOk || rc == qor_result::kNotFound;
  w.Key("answers");
  w.Bool(answers);
  w.Key("message");
  text(w, answers ? std::string() : authm.getLastReply().message);
}

void realms(const ConfigurationStore& store, Writer& w) {
  const SnapshotPtr snapshot = store.current();
  // Without a snapshot a default one is pinned; mayReadRealms() lets only root through in that
  // case.
  QORConfigurationPin pin(snapshot ? snapshot->message : QORConfiguration::Snapshot());
  applyClientContext(ClientIdentity(), {});  // the agent itself
  QORAuthMLocal authm{QORAccessProviderPtr()};
  QORRealmList list;
  authm.getRealm(&list);
  w.Key("realms");
  w.StartArray();
  for (const auto& realm : list) {
    if (!realm || realm->type != qor_auth_type::kDirectory) continue;
    w.StartObject();
    w.Key("id");
    text(w, realm->id.toString());
    w.Key("name");
    text(w, realm->name);
    realmState(authm, *realm, w);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

bool mayReadRealms(const ClientIdentity& client, const ConfigurationStore& store) {
  if (client.isRoot()) return true;
  // One local copy, so that the null test and the rights lookup see the same snapshot even if the
  // store's current one changes between.
  const SnapshotPtr snapshot = store.current();
  return snapshot &&
         grantedRights(*snapshot->rightsView, client, nullptr).count(kRightReadRealms) != 0;
}

std::string healthReport(const ClientIdentity& client, const ConfigurationStore& store) {
  std::string body;
  {
    OutputBuffer out(&body);
    Writer w(out);
    w.SetIndent(' ', 2);
    w.StartObject();
    // A client without the right gets no "realms" key at all, rather than an empty array.
    if (mayReadRealms(client, store)) realms(store, w);
    w.Key("service");
    w.String("running");
    w.EndObject();
    out.Put('\n');
  }
  return body;
}
