/*
 * Keeps connections to one directory for reuse and lends each out by lease. A lease takes an idle
 * connection from the shelf of its kind, opens one while the shelf is under its limit, or waits;
 * giveBack shelves the connection again or closes it. active_ is the index of the server that new
 * connections are given first, and idle ones on another server of the list are closed. One mutex
 * guards the shelves, active_ and the facts kept for each server. Connections to close are
 * gathered in a Doomed list declared before the lock, so that they are destroyed after its
 * release.
 */
#include "directory/directory_pool.h"

#include <string.h>

#include <utility>

#include <boost/make_shared.hpp>

#include "directory/down_servers.h"

namespace {

// explicit_bzero, because a compiler may drop a plain memset of memory that is not read again;
// clear alone would leave the bytes in the buffer.
void wipe(std::string* secret) {
  if (!secret->empty()) explicit_bzero(&(*secret)[0], secret->size());
  secret->clear();
}

// Tenths are cut off, not rounded: 2570 ms gives "2.5 s".
std::string waitText(std::chrono::milliseconds wait) {
  return std::to_string(wait.count() / 1000) + "." + std::to_string(wait.count() % 1000 / 100) +
         " s";
}

}  // namespace

DirectoryPool::DirectoryPool(LdapConnectionOptions* options, DirectoryLocation location,
                             int pageSize, DirectoryConnectionFactory factory,
                             const DirectoryPoolSettings& settings, ClockSource clock)
    : options_(*options),
      location_(std::move(location)),
      pageSize_(pageSize),
      factory_(std::move(factory)),
      settings_(settings),
      clock_(std::move(clock)),
      lastUse_(clock_()),
      lastOfflineUse_(lastUse_) {
  // options_ has its own copy by now, so the caller's password is erased and its options cannot
  // serve for a second pool.
  wipe(&options->password);
  service_.limit = settings_.serviceConnections;
  bind_.limit = settings_.bindConnections;
}

DirectoryPool::~DirectoryPool() { wipe(&options_.password); }

// Gives the size of the list for a URL that is not in it, so the result must be checked before it
// is used as an index.
size_t DirectoryPool::serverIndex(const std::string& url) const {
  for (size_t i = 0; i < options_.servers.size(); ++i) {
    if (options_.servers[i].url() == url) return i;
  }
  return options_.servers.size();
}

bool DirectoryPool::serves(const std::string& url) const {
  return serverIndex(url) < options_.servers.size();
}

std::vector<std::string> DirectoryPool::serverUrls() const {
  std::vector<std::string> urls;
  for (const DirectoryServerUrl& server : options_.servers) urls.push_back(server.url());
  return urls;
}

void DirectoryPool::noteOfflineUse() {
  std::lock_guard<std::mutex> lock(mutex_);
  lastOfflineUse_ = clock_();
}

// On a server of the list other than the active one.
bool DirectoryPool::elsewhere(const DirectoryConnection& connection) const {
  const size_t at = serverIndex(connection.serverText());
  return at < options_.servers.size() && at != active_;
}

// Makes the connection's server the active one, but only when the present one is marked down. With
// servers A and B and A active, a connection given back on B sets active_ to 1 if A is marked;
// otherwise A stays active.
void DirectoryPool::follow(const DirectoryConnection& connection) {
  const size_t at = serverIndex(connection.serverText());
  if (at == active_ || at >= options_.servers.size() || !options_.downServers) return;
  if (options_.downServers->marked(options_.servers[active_].url())) active_ = at;
}

// Goes back to the first earlier server that is unmarked or due for a retry. It waits until
// nothing is leased and failBackQuiet has passed since the last use, because after the move idle
// connections to the later server are closed.
void DirectoryPool::failBackIfQuiet() {
  if (active_ == 0 || !options_.downServers) return;
  if (service_.inUse + bind_.inUse > 0 || clock_() - lastUse_ < settings_.failBackQuiet) return;
  for (size_t i = 0; i < active_; ++i) {
    const std::string url = options_.servers[i].url();
    if (!options_.downServers->marked(url) || options_.downServers->retryDue(url)) {
      active_ = i;
      return;
    }
  }
}

// With servers A, B, C and active_ 1 the factory gets the list B, A, C, so the others stay
// available in their order. The rotated copy holds the password too and is wiped after use.
std::unique_ptr<DirectoryConnection> DirectoryPool::openNew() {
  if (active_ == 0 || active_ >= options_.servers.size()) return factory_(options_);
  LdapConnectionOptions rotated = options_;
  rotated.servers = {options_.servers[active_]};
  for (size_t i = 0; i < options_.servers.size(); ++i) {
    if (i != active_) rotated.servers.push_back(options_.servers[i]);
  }
  std::unique_ptr<DirectoryConnection> connection = factory_(rotated);
  wipe(&rotated.password);
  return connection;
}

std::unique_ptr<DirectoryConnection> DirectoryPool::takeIdle(Shelf& shelf, Doomed* doomed) {
  const PoolClock::time_point now = clock_();
  // The oldest first: an idle timeout, once passed, has passed for those before it too.
  size_t stale = 0;
  while (stale < shelf.idle.size() && now - shelf.idle[stale].since >= settings_.idleTimeout) {
    ++stale;
  }
  for (size_t i = 0; i < stale; ++i) doomed->push_back(std::move(shelf.idle[i].connection));
  shelf.idle.erase(shelf.idle.begin(), shelf.idle.begin() + static_cast<std::ptrdiff_t>(stale));
  // Taken from the back, the connection given back last, so that under light load the older ones
  // reach their idle timeout.
  while (!shelf.idle.empty()) {
    std::unique_ptr<DirectoryConnection> connection = std::move(shelf.idle.back().connection);
    shelf.idle.pop_back();
    if (!elsewhere(*connection)) return connection;
    doomed->push_back(std::move(connection));
  }
  return nullptr;
}

std::unique_ptr<ConnectionLease> DirectoryPool::lease(ConnectionKind kind,
                                                      DirectoryResult* failure) {
  Doomed doomed;  // closed after the lock is let go: an unbind writes to the server
  std::unique_lock<std::mutex> lock(mutex_);
  Shelf& wanted = shelf(kind);
  const PoolClock::time_point deadline = PoolClock::now() + settings_.leaseWait;
  // Counted so that unused() does not answer true while a caller waits here.
  ++waiting_;
  while (true) {
    failBackIfQuiet();
    std::unique_ptr<DirectoryConnection> connection = takeIdle(wanted, &doomed);
    // takeIdle has emptied the shelf when it returns null, so with a limit of 4 and 3 in use a
    // fourth is opened. The lock is held until inUse is raised, which keeps two callers from
    // taking the same last place.
    const bool fresh = !connection && wanted.inUse + wanted.idle.size() < wanted.limit;
    if (fresh) connection = openNew();
    if (connection) {
      --waiting_;
      ++wanted.inUse;
      lastUse_ = clock_();
      return std::make_unique<ConnectionLease>(shared_from_this(), kind, std::move(connection),
                                               fresh);
    }
    // The lock is let go during the wait. A timeout ends the loop only if there is still neither
    // an idle connection nor room for a new one; otherwise one more round takes it.
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout &&
        wanted.idle.empty() && wanted.inUse >= wanted.limit) {
      break;
    }
  }
  --waiting_;
  const char* what = kind == ConnectionKind::kService ? "service connections" :
                                                        "connections for users' binds";
  *failure = DirectoryResult::failure(
      DirectoryStatus::kUnreachable,
      "all " + std::to_string(wanted.limit) + " " + what + " to " +
          options_.servers.front().url() + " are in use, and none came free within " +
          waitText(settings_.leaseWait) + " (QOR_LDAP_POOL_SIZE, QOR_LDAP_BIND_POOL_SIZE)");
  return nullptr;
}

void DirectoryPool::giveBack(ConnectionKind kind, std::unique_ptr<DirectoryConnection> connection,
                             bool sound) {
  Doomed doomed;
  std::lock_guard<std::mutex> lock(mutex_);
  Shelf& from = shelf(kind);
  if (from.inUse > 0) --from.inUse;
  lastUse_ = clock_();
  if (sound && !retired_ && connection) {
    // Before shelving, since the next takeIdle would close this connection as being elsewhere if
    // active_ still named the server that is down.
    follow(*connection);
    from.idle.push_back(Idle{std::move(connection), lastUse_});
  } else {
    doomed.push_back(std::move(connection));
  }
  freed_.notify_one();
}

boost::shared_ptr<const DirectoryFacts> DirectoryPool::factsOf(const std::string& server) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = facts_.find(server);
  return found == facts_.end() ? boost::shared_ptr<const DirectoryFacts>() : found->second.facts;
}

boost::shared_ptr<const DirectoryFacts> DirectoryPool::noteFacts(const std::string& server,
                                                                 const DirectoryFacts& facts) {
  std::lock_guard<std::mutex> lock(mutex_);
  ServerFacts& kept = facts_[server];
  // Equal facts keep the object already handed out, because posixGroupAuxiliary and
  // notePosixGroupAuxiliary compare its address. Changed facts get a new object and drop the
  // answer learned under the old ones.
  if (!kept.facts || *kept.facts != facts) {
    kept.facts = boost::make_shared<const DirectoryFacts>(facts);
    kept.posixGroupAuxiliary.reset();
  }
  return kept.facts;
}

std::optional<bool> DirectoryPool::posixGroupAuxiliary(const std::string& server,
                                                       const DirectoryFacts* facts) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = facts_.find(server);
  if (found == facts_.end() || found->second.facts.get() != facts) return std::nullopt;
  return found->second.posixGroupAuxiliary;
}

void DirectoryPool::notePosixGroupAuxiliary(const std::string& server, const DirectoryFacts* facts,
                                            bool auxiliary) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = facts_.find(server);
  if (found != facts_.end() && found->second.facts.get() == facts) {
    found->second.posixGroupAuxiliary = auxiliary;
  }
}

void DirectoryPool::closeIdleOn(Shelf& shelf, Doomed* doomed) {
  const PoolClock::time_point now = clock_();
  std::vector<Idle> kept;
  // Those kept stay in their order, since takeIdle relies on the oldest being first.
  for (Idle& idle : shelf.idle) {
    const bool stale = now - idle.since >= settings_.idleTimeout;
    if (stale || elsewhere(*idle.connection)) {
      doomed->push_back(std::move(idle.connection));
    } else {
      kept.push_back(std::move(idle));
    }
  }
  shelf.idle = std::move(kept);
}

void DirectoryPool::closeIdle() {
  Doomed doomed;
  std::lock_guard<std::mutex> lock(mutex_);
  failBackIfQuiet();
  closeIdleOn(service_, &doomed);
  closeIdleOn(bind_, &doomed);
}

void DirectoryPool::retire() {
  Doomed doomed;
  std::lock_guard<std::mutex> lock(mutex_);
  // Leased connections are not touched here; with this set, giveBack closes them instead of
  // shelving them.
  retired_ = true;
  for (Shelf* s : {&service_, &bind_}) {
    for (Idle& idle : s->idle) doomed.push_back(std::move(idle.connection));
    s->idle.clear();
  }
}

// Both use times must be idleTimeout old, so noteOfflineUse alone keeps a pool from counting as
// unused.
bool DirectoryPool::unused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return service_.inUse == 0 && bind_.inUse == 0 && service_.idle.empty() && bind_.idle.empty() &&
         waiting_ == 0 && clock_() - lastUse_ >= settings_.idleTimeout &&
         clock_() - lastOfflineUse_ >= settings_.idleTimeout;
}

// The connection gets a list of one server, so its answer cannot come from another. It is on no
// shelf and counts towards no limit; a URL that is not in the list falls back to the first server.
std::unique_ptr<DirectoryConnection> DirectoryPool::probeConnection(const std::string& url) const {
  LdapConnectionOptions alone = options_;
  const size_t at = serverIndex(url);
  alone.servers = {options_.servers[at < options_.servers.size() ? at : 0]};
  std::unique_ptr<DirectoryConnection> connection = factory_(alone);
  wipe(&alone.password);
  return connection;
}

DirectoryPool::Counts DirectoryPool::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Counts c;
  c.serviceIdle = service_.idle.size();
  c.serviceInUse = service_.inUse;
  c.bindIdle = bind_.idle.size();
  c.bindInUse = bind_.inUse;
  c.waiting = waiting_;
  return c;
}
