// The layers go one way: a file includes only from its own folder and the folders below it.
// Framework services, lowest first: base, files, security, messages, agent, requests, then
// accounts and storage side by side. Above the framework: realms, engine, the back ends (system,
// directory) beside front, then plugin, then host, then service (the agent service, which shares
// the host's code). Folders on the same level never include each
// other. The one exception: sources of security/ read and write messages (the value types'
// Reader and Writer), while their headers only declare the message types.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;

// The level of a folder (a top-level folder or framework/<service>); -1 for one outside the
// layering.
int levelOf(const std::string& folder) {
  static const std::map<std::string, int> levels = {
      {"framework/base", 0},      {"framework/files", 1},     {"framework/security", 2},
      {"framework/messages", 3},  {"framework/agent", 4},     {"framework/requests", 5},
      {"framework/accounts", 6},  {"framework/storage", 6},   {"realms", 10},
      {"engine", 11},             {"system", 12},             {"directory", 12},
      {"front", 12},              {"plugin", 13},             {"host", 14},
      {"service", 15},
  };
  const auto found = levels.find(folder);
  return found == levels.end() ? -1 : found->second;
}

// "framework/agent/configuration.h" -> "framework/agent"; "engine/x.h" -> "engine".
std::string folderOf(const std::string& path) {
  const size_t first = path.find('/');
  if (first == std::string::npos) return std::string();
  const std::string top = path.substr(0, first);
  if (top != "framework") return top;
  const size_t second = path.find('/', first + 1);
  return second == std::string::npos ? top : path.substr(0, second);
}

bool isSource(const std::string& path) {
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".cpp") == 0;
}

// Whether the file at `from` (a repository path) may include `included`.
bool mayInclude(const std::string& from, const std::string& included) {
  const std::string own = folderOf(from);
  const std::string other = folderOf(included);
  if (own == other) return true;
  const int ownLevel = levelOf(own);
  const int otherLevel = levelOf(other);
  if (otherLevel < 0) return false;
  if (own == "framework/security" && other == "framework/messages" && isSource(from)) return true;
  return otherLevel < ownLevel;
}

TEST(IncludeLayers, TheRuleTellsDownwardFromUpwardAndSideways) {
  struct Case {
    const char* from;
    const char* included;
    bool allowed;
  };
  for (const Case& c : {
           Case{"framework/agent/configuration.cpp", "framework/files/file_move.h", true},
           Case{"framework/agent/configuration.cpp", "framework/agent/environment.h", true},
           Case{"framework/agent/system_agent.h", "framework/requests/handles.h", false},
           Case{"framework/base/log.h", "framework/security/guid.h", false},
           Case{"framework/accounts/user_manager.h", "framework/storage/protected_storage.h",
                false},
           Case{"framework/security/sid.cpp", "framework/messages/message.h", true},
           Case{"framework/security/sid.h", "framework/messages/message.h", false},
           Case{"framework/requests/authm.h", "engine/backend_base.h", false},
           Case{"engine/backend_manager.h", "realms/realms_manager.h", true},
           Case{"realms/realms_manager.cpp", "engine/factory_registry.h", false},
           Case{"engine/module_entry.cpp", "system/system_backend.h", false},
           Case{"system/system_backend.h", "engine/backend_base.h", true},
           Case{"system/system_backend.h", "front/authm_local.h", false},
           Case{"directory/directory_backend.h", "system/system_backend.h", false},
           Case{"plugin/module_entry.cpp", "system/system_backend.h", true},
           Case{"host/main.cpp", "front/authm_local.h", true},
           Case{"front/authm_local.h", "host/requests.h", false},
           Case{"service/main.cpp", "host/requests.h", true},
           Case{"host/main.cpp", "service/request_router.h", false},
           Case{"engine/backend_base.h", "tests/support/temp_dir.h", false},
       }) {
    EXPECT_EQ(mayInclude(c.from, c.included), c.allowed) << c.from << " -> " << c.included;
  }
}

TEST(IncludeLayers, NoFileIncludesFromAHigherOrSiblingFolder) {
  const fs::path root = QOR_SOURCE_DIR;
  const std::regex include("^\\s*#\\s*include\\s*\"([^\"]+)\"");
  int filesSeen = 0;
  std::string broken;
  for (const char* top : {"framework", "realms", "engine", "system", "directory", "front",
                          "plugin", "host", "service"}) {
    if (!fs::is_directory(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
      const std::string from = fs::relative(entry.path(), root).generic_string();
      ++filesSeen;
      std::ifstream in(entry.path());
      std::string line;
      std::smatch match;
      while (std::getline(in, line)) {
        if (std::regex_search(line, match, include) && !mayInclude(from, match[1].str())) {
          broken += "  " + from + " includes " + match[1].str() + "\n";
        }
      }
    }
  }
  EXPECT_GT(filesSeen, 100) << "the source folders were not found under " << root;
  EXPECT_TRUE(broken.empty()) << "includes against the layer order:\n" << broken;
}

}  // namespace
