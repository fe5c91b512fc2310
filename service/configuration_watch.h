// Watches the folder of the configuration file (inotify), so that a change made by anyone else
// (qorauth in-process, an editor) is put in service without a restart or SIGHUP. The folder,
// not the file: an editor or a safe replacement writes a new file and renames it over the old
// one, which a watch on the file itself would lose. Events on other names (temporary files,
// the lock) are passed over; a burst of events reloads once, after a short quiet time. A reload
// that fails keeps the last good configuration (ConfigurationStore). Events on the files of
// protected storage are told to it at once (QORProtectedStorage::noteOutsideChange), so that
// it looks at no file while the watch runs.
//
// Threads: runs on the main I/O thread; the reload itself goes to the workers.
#pragma once

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "service/configuration_store.h"
#include "service/worker_pool.h"

class ConfigurationWatch {
 public:
  ConfigurationWatch(boost::asio::io_context& io, WorkerPool& workers,
                     ConfigurationStore& store);
  ConfigurationWatch(const ConfigurationWatch&) = delete;
  ConfigurationWatch& operator=(const ConfigurationWatch&) = delete;

  // Starts watching; false (and a log line saying why) when the folder cannot be watched: the
  // service then goes on, with SIGHUP to reload.
  bool start();
  void stop();

 private:
  void read();
  void onEvents(size_t bytes);
  void reloadSoon();

  boost::asio::posix::stream_descriptor inotify_;
  boost::asio::steady_timer quiet_;
  WorkerPool& workers_;
  ConfigurationStore& store_;
  std::string folder_;
  std::string name_;
  alignas(8) char events_[8192];
};
