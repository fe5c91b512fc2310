/*
 * Turns the command line into a ServiceOptions with CLI11. Options are bound to the fields of one
 * local record that already holds the defaults, so an option not given leaves its field alone.
 * During the parse a value is checked against its range before it is stored or converted. The
 * record is moved to the caller's only after a parse without error; help, version and usage errors
 * end in an exit status and leave the caller's record untouched.
 */
#include "service/service_options.h"

#include <CLI/CLI.hpp>

namespace {

const char kFooter[] =
    "qorauthd serves the requests of qorauth and of any HTTP client on a UNIX socket "
    "(curl --unix-socket PATH http://localhost/v1/health); service/openapi.yaml describes its "
    "resources. SIGHUP reloads the configuration, SIGTERM stops the service after the requests "
    "in flight.";

// A number of seconds into the limit's milliseconds.
void seconds(CLI::App& app, const char* name, std::chrono::milliseconds* limit,
             const std::string& help) {
  // The help text is built before the parse, so it shows the limit's default: 10000 ms gives
  // "default 10". The callback runs during the parse and writes through `limit`, which must still
  // point to a live record then. 0.25 becomes 250 ms, and the lowest value allowed, 0.001, becomes
  // 1 ms, so the cut to whole milliseconds can't produce zero.
  app.add_option_function<double>(
         name, [limit](double value) {
           *limit = std::chrono::milliseconds(static_cast<long long>(value * 1000));
         },
         help + " (default " + std::to_string(limit->count() / 1000) + ")")
      ->check(CLI::Range(0.001, 86400.0));
}

}  // namespace

int parseServiceOptions(int argc, char** argv, ServiceOptions* out) {
  ServiceOptions options;
  // The references and pointers handed out below lead into `options`, and parse() writes through
  // them, so the record must stay in place until parse() has returned.
  ServiceLimits& limits = options.limits;
  CLI::App app("The agent service: the local authentication engine for local clients.",
               "qorauthd");
  app.add_option("--socket", options.socketPath,
                 "the UNIX socket to listen on (default /run/qor-agent/auth.sock; a socket "
                 "that systemd hands over wins)");
  app.add_option("--config", options.configPath, "agent configuration file (as qorauth)");
  app.add_option("--state", options.statePath,
                 "the service's state folder, made 0700 when missing (default "
                 "/var/lib/qor-agent/; $XDG_STATE_HOME/qor-agent for a user other than root)");
  // The default in this help text is typed by hand and has to follow service_limits.h; the limits
  // that go through seconds() take theirs from the field.
  app.add_option("--max-connections", limits.maxConnections,
                 "connections open at once; past it 503 and the connection closed (default 1024)")
      ->check(CLI::Range(1, 1000000));
  app.add_option("--max-requests-per-uid", limits.maxInFlightPerUid,
                 "requests of one user in flight at once; past it 503 (default 64)")
      ->check(CLI::Range(1, 1000000));
  seconds(app, "--receive-timeout", &limits.receiveTimeout,
          "seconds a request's header and body may take to arrive");
  seconds(app, "--keep-alive", &limits.keepAliveTimeout,
          "seconds an idle connection is kept between requests");
  app.add_option("--max-body", limits.maxBodyBytes,
                 "bytes of a request body; past it 413 (default 65536)")
      ->check(CLI::Range(1, 64 * 1024 * 1024));
  app.add_option("--max-workers", limits.maxWorkers,
                 "the most worker threads; the pool has one per core up to it (default 64)")
      ->check(CLI::Range(1, 1024));
  seconds(app, "--drain-timeout", &limits.drainTimeout,
          "seconds the requests in flight may take after SIGTERM");
  CacheSettings& cache = options.cache;
  // 0 is accepted for both cache times, and the upper end is a year: 86400 * 365 is 31536000
  // seconds.
  app.add_option("--cache-ttl", cache.positiveSeconds,
                 "seconds a directory realm's answer is kept and answered without asking the "
                 "directory; a realm's x-cache-ttl wins (default 300)")
      ->check(CLI::Range(0, 86400 * 365));
  app.add_option("--cache-negative-ttl", cache.negativeSeconds,
                 "seconds a directory's \"not found\" is kept; a realm's x-cache-negative-ttl "
                 "wins (default 60)")
      ->check(CLI::Range(0, 86400 * 365));
  app.add_option("--offline-days", cache.offlineDays,
                 "days after a user's last online login that offline logins are allowed while "
                 "the directory cannot be reached, 0 for none; a realm's x-offline-days wins "
                 "(default 3)")
      ->check(CLI::Range(0, 3650));
  app.add_option("--audit-file", options.auditFile,
                 "also write the audit trail to this file, one JSON object a line (made 0600; "
                 "appended to; a symbolic link is refused)");
  ThrottleSettings& throttle = options.throttle;
  app.add_option("--lock-failures", throttle.maxFailures,
                 "failed logins of one name within the window that lock it (default 5)")
      ->check(CLI::Range(1, 1000000));
  // Kept in whole seconds: 90.5 becomes 90. As the range starts at 1, the cut can't leave a window
  // of zero; --lock-time works the same way.
  app.add_option_function<double>(
         "--lock-window", [&throttle](double v) { throttle.window = std::chrono::seconds(static_cast<long long>(v)); },
         "seconds within which failures of a name count together (default 900)")
      ->check(CLI::Range(1.0, 31.0 * 86400));
  app.add_option_function<double>(
         "--lock-time", [&throttle](double v) { throttle.lockTime = std::chrono::seconds(static_cast<long long>(v)); },
         "seconds a locked name stays locked (default 600)")
      ->check(CLI::Range(1.0, 31.0 * 86400));
  // Kept in milliseconds, unlike the window and the lock time, so that the default of 0.25 can be
  // given as 250 ms. Here 0 is in the range too.
  app.add_option_function<double>(
         "--failure-delay",
         [&throttle](double v) { throttle.failureDelay = std::chrono::milliseconds(static_cast<long long>(v * 1000)); },
         "seconds before any failed login is answered, so that its time tells nothing (default 0.25)")
      ->check(CLI::Range(0.0, 60.0));
  app.add_option_function<double>(
         "--client-delay-cap",
         [&throttle](double v) { throttle.clientDelayCap = std::chrono::milliseconds(static_cast<long long>(v * 1000)); },
         "the most seconds a client that keeps failing waits for each login answer (default 10)")
      ->check(CLI::Range(0.0, 300.0));
  app.add_option("--lock-table-size", throttle.maxNames,
                 "names whose failures are counted at once; past it the soonest forgotten unlocked "
                 "one goes (default 10000)")
      ->check(CLI::Range(1, 10000000));
  // The result of parseSystemAccountsSetting can be dropped because IsMember, checked before the
  // callback runs, lets through just the three texts it knows. A new setting has to be added in
  // both places.
  app.add_option_function<std::string>(
         "--system-accounts",
         [&options](const std::string& v) {
           parseSystemAccountsSetting(v, &options.systemAccounts);
         },
         "where the system realm's accounts come from: files (local files only: its lookups "
         "are answered without a worker), other, or auto: files when nsswitch.conf's passwd "
         "and group lines name files alone, read at the start and on SIGHUP (default auto)")
      ->check(CLI::IsMember({"auto", "files", "other"}));
  // The flag means the opposite of the field, so it is read into a local and turned round after
  // the parse.
  bool noWatch = false;
  app.add_flag("--no-watch", noWatch,
               "do not watch the configuration's folder; reload on SIGHUP only");
  app.set_version_flag("--version", "qorauthd " QORAUTH_VERSION, "print the version");
  app.footer(kFooter);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 throws for --help and --version as well; exit() prints the text or the error and
    // returns 0 for those two. Its different error codes all become 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  options.limits.watchConfiguration = !noWatch;
  *out = std::move(options);
  return -1;
}
