// Whether the system realm's accounts come from local files only, so that a lookup of them is
// a read of a few local files and can be answered on the I/O thread that read the request
// (a network source, an NSS module that asks a daemon, may wait for as long as it likes).
//
// The setting (qorauthd --system-accounts): "files" says so outright (the administrator knows,
// or the accounts come through nss_wrapper's files), "other" never assumes it, "auto" (the
// default) reads the passwd and group lines of nsswitch.conf: files only when both name the
// `files` source alone; a process under nss_wrapper (preloaded, with its passwd and group
// files and no NSS module of its own) has files alone whatever the file says. Read at the
// start and again on each SIGHUP.
//
// Threads: localFiles() from any thread; refresh() from one thread at a time.
#pragma once

#include <atomic>
#include <string>

// The passwd and group lines of an nsswitch.conf text name only `files` (a missing line is
// glibc's default, which is not files alone).
bool nsswitchNamesOnlyFiles(const std::string& text);
// nss_wrapper answers this process's lookups from its own passwd and group files alone.
bool underNssWrapperFiles();

class SystemAccountSources {
 public:
  enum class Setting { kAuto, kFiles, kOther };

  // `nsswitchPath`: the file that "auto" reads.
  explicit SystemAccountSources(Setting setting,
                                std::string nsswitchPath = "/etc/nsswitch.conf");

  // Reads the file again (auto).
  void refresh();
  bool localFiles() const { return localFiles_.load(std::memory_order_relaxed); }

 private:
  const Setting setting_;
  const std::string nsswitchPath_;
  std::atomic<bool> localFiles_{false};
};

// "auto", "files", "other"; false for anything else.
bool parseSystemAccountsSetting(const std::string& text, SystemAccountSources::Setting* out);
