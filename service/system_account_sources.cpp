/*
 * Works out whether system accounts come from local files alone and keeps the answer in one atomic
 * flag. refresh() runs in the constructor and again on request, and takes the answer from the
 * setting, the nss_wrapper environment or the text of nsswitch.conf; localFiles() only loads the
 * flag. Doubt counts as no: a file that can't be opened or a missing line gives false.
 */
#include "service/system_account_sources.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

// The sources a database's line names, without its [STATUS=action] items; empty when the line
// is missing.
std::vector<std::string> sourcesOf(const std::string& text, const std::string& database) {
  // "passwd: files [NOTFOUND=return] sss # x" gives "files" and "sss" for the database "passwd".
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> sources;
  while (std::getline(lines, line)) {
    line = line.substr(0, line.find('#'));
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream name(line.substr(0, colon));
    std::string key;
    if (!(name >> key) || key != database) continue;
    sources.clear();  // glibc takes the last line of a database
    std::istringstream words(line.substr(colon + 1));
    std::string word;
    bool inAction = false;
    while (words >> word) {
      // An action may be split over words: "[ NOTFOUND=return ]".
      if (!inAction && word[0] == '[') inAction = true;
      if (!inAction) sources.push_back(word);
      // Must come after the push: the word that closes an action, as in "[NOTFOUND=return]", would
      // otherwise be taken for a source.
      if (inAction && word.find(']') != std::string::npos) inAction = false;
    }
  }
  return sources;
}

bool onlyFiles(const std::vector<std::string>& sources) {
  return sources.size() == 1 && sources[0] == "files";
}

}  // namespace

bool nsswitchNamesOnlyFiles(const std::string& text) {
  return onlyFiles(sourcesOf(text, "passwd")) && onlyFiles(sourcesOf(text, "group"));
}

bool underNssWrapperFiles() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "nss_wrapper") != nullptr &&
         std::getenv("NSS_WRAPPER_PASSWD") != nullptr &&
         std::getenv("NSS_WRAPPER_GROUP") != nullptr &&
         std::getenv("NSS_WRAPPER_MODULE_SO_PATH") == nullptr;
}

SystemAccountSources::SystemAccountSources(Setting setting, std::string nsswitchPath)
    : setting_(setting), nsswitchPath_(std::move(nsswitchPath)) {
  // refresh() reads both fields, so they have to be initialised before it runs.
  refresh();
}

void SystemAccountSources::refresh() {
  // kFiles and kOther are settled here, true and false, without reading anything.
  bool local = setting_ == Setting::kFiles;
  if (setting_ == Setting::kAuto && underNssWrapperFiles()) {
    local = true;
  } else if (setting_ == Setting::kAuto) {
    std::ifstream in(nsswitchPath_);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    local = in.good() || in.eof() ? nsswitchNamesOnlyFiles(text) : false;
  }
  // Stored once, when the answer is final, so readers never see a value in between. Relaxed order
  // is enough, as no other data is published with the flag.
  localFiles_.store(local, std::memory_order_relaxed);
}

// The match is exact, case included, and *out keeps its value when the text is unknown.
bool parseSystemAccountsSetting(const std::string& text, SystemAccountSources::Setting* out) {
  if (text == "auto") *out = SystemAccountSources::Setting::kAuto;
  else if (text == "files") *out = SystemAccountSources::Setting::kFiles;
  else if (text == "other") *out = SystemAccountSources::Setting::kOther;
  else return false;
  return true;
}
