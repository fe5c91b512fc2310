/*
 * Reports the state of the engine's plug-ins by starting an engine session and reading the status
 * list it holds. With the JSON option the list goes through a streaming writer straight into the
 * output buffer; otherwise each plug-in becomes a name line and three labelled lines, with a blank
 * line between plug-ins.
 */
#include "host/plugin_listing.h"

#include <string>

#include <rapidjson/prettywriter.h>

#include "host/engine_session.h"
#include "host/text_escapes.h"

namespace {

std::string stateText(const PluginStatus& p) {
  if (!p.installed) return "not installed";
  return p.loaded ? "loaded" : "not loaded: " + p.problem;
}

void line(OutputBuffer& out, const char* label, const std::string& value) {
  std::string text = "  ";
  text += label;
  // Values start at column 16: "  serves" is 8 characters and gets 8 spaces, while a label that
  // fills the column still gets one.
  text.append(text.size() < 16 ? 16 - text.size() : 1, ' ');
  text += printable(value);
  text += '\n';
  out.append(text);
}

void printJsonList(const std::vector<PluginStatus>& plugins, OutputBuffer& out) {
  rapidjson::PrettyWriter<OutputBuffer> writer(out);
  writer.SetIndent(' ', 2);
  const auto text = [&writer](const std::string& value) {
    // The length is passed explicitly, so a zero byte inside a value does not cut it short.
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  };
  writer.StartObject();
  writer.Key("answer");
  writer.StartObject();
  writer.Key("plugins");
  writer.StartArray();
  for (const PluginStatus& p : plugins) {
    writer.StartObject();
    writer.Key("installed");
    writer.Bool(p.installed);
    writer.Key("library");
    text(p.path);
    writer.Key("loaded");
    writer.Bool(p.loaded);
    writer.Key("name");
    text(p.name);
    writer.Key("problem");
    text(p.problem);
    writer.Key("serves");
    text(p.serves);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  writer.Key("message");
  writer.String("");
  writer.Key("result");
  writer.Int(0);
  writer.EndObject();
  out.Put('\n');
}

}  // namespace

int listPlugins(const Options& options, OutputBuffer& out) {
  EngineSession engine;
  // Refers into the session, so `engine` has to live until the printing ends.
  const std::vector<PluginStatus>& plugins = engine.plugins().status();
  if (options.json) {
    printJsonList(plugins, out);
    return 0;
  }
  bool first = true;
  for (const PluginStatus& p : plugins) {
    if (!first) out.Put('\n');
    first = false;
    out.append(printable(p.name));
    out.Put('\n');
    line(out, "serves", p.serves);
    line(out, "library", p.path);
    line(out, "state", stateText(p));
  }
  return 0;
}
