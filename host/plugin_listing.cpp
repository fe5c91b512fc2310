#include "host/plugin_listing.h"

#include <iomanip>
#include <nlohmann/json.hpp>

#include "host/engine_session.h"

namespace {

std::string stateText(const PluginStatus& p) {
  if (!p.installed) return "not installed";
  return p.loaded ? "loaded" : "not loaded: " + p.problem;
}

void line(std::ostream& out, const char* label, const std::string& value) {
  out << "  " << std::left << std::setw(14) << label << value << '\n';
}

}  // namespace

int listPlugins(const Options& options, std::ostream& out) {
  EngineSession engine;
  const std::vector<PluginStatus>& plugins = engine.plugins().status();
  if (options.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const PluginStatus& p : plugins) {
      list.push_back({{"name", p.name},
                      {"serves", p.serves},
                      {"library", p.path},
                      {"installed", p.installed},
                      {"loaded", p.loaded},
                      {"problem", p.problem}});
    }
    out << nlohmann::json{{"result", 0}, {"message", ""}, {"answer", {{"plugins", list}}}}.dump(2)
        << std::endl;
    return 0;
  }
  bool first = true;
  for (const PluginStatus& p : plugins) {
    if (!first) out << '\n';
    first = false;
    out << p.name << '\n';
    line(out, "serves", p.serves);
    line(out, "library", p.path);
    line(out, "state", stateText(p));
  }
  out.flush();
  return 0;
}
