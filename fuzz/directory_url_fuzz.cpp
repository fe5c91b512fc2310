// Directory URL lists, as a realm record or an administrator gives them: either they parse into
// at least one server whose URL parses again to the same server, or they are refused with a
// reason.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "directory/directory_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the directory number (a port, or 0 for the scheme's default).
  const int number = (data[0] << 8 | data[1]) % 70000 - 1000;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  DirectoryLocation location;
  std::string error;
  if (parseDirectoryLocation(text, number, &location, &error) != 0) {
    if (error.empty()) abort();
    return 0;
  }
  if (location.servers.empty()) abort();
  for (const DirectoryServerUrl& server : location.servers) {
    if (server.port < 1 || server.port > 65535 || server.host.empty()) abort();
    DirectoryLocation again;
    if (parseDirectoryLocation(server.url(), 0, &again, &error) != 0) abort();
    if (again.servers.size() != 1 || again.servers[0].url() != server.url()) abort();
  }
  return 0;
}
