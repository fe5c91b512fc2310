// Raw bytes as one request to the agent service: Beast's HTTP parser with the service's
// limits, then the service's fields (query and JSON body), its routes and the command line's
// parser of the words they make; the engine is never run. Nothing crashes; every refusal on
// the way says why, with an HTTP status the service documents for it; and in the words of a
// routed request a client's value sits only where it cannot pass for an option (after "--",
// or inside one --option=VALUE word).
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>

#include "host/command_line.h"
#include "service/api_routes.h"
#include "service/request_fields.h"
#include "service/service_limits.h"
#include "service/wiping_allocator.h"

namespace {

namespace http = boost::beast::http;
using Body = http::basic_string_body<char, std::char_traits<char>, WipingAllocator<char>>;

// Parses as the connection does; true with a whole request, false after a refusal (or bytes
// that end before the request does).
bool parsed(const uint8_t* data, size_t size, http::request_parser<Body>* parser) {
  const ServiceLimits limits;
  parser->body_limit(limits.maxBodyBytes);
  parser->header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
  parser->eager(true);
  boost::asio::const_buffer rest(data, size);
  while (rest.size() > 0 && !parser->is_done()) {
    boost::system::error_code error;
    const size_t used = parser->put(rest, error);
    rest += used;
    if (error == http::error::need_more) break;
    if (error) {
      if (error.message().empty()) abort();
      return false;
    }
    if (used == 0) break;
  }
  return parser->is_done();
}

size_t commandWords(const std::vector<std::string>& words) {
  static const std::set<std::string> withSubcommand = {"realms", "user", "group"};
  return withSubcommand.count(words.at(0)) != 0 ? 2 : 1;
}

// Before "--" only the command and options the route made: a bare flag, or --option=VALUE.
void checkWords(const std::vector<std::string>& words) {
  static const std::set<std::string> flags = {"--password-stdin", "--all-attrs"};
  if (words.empty()) abort();
  for (size_t i = commandWords(words); i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") return;
    if (word.compare(0, 2, "--") != 0) abort();
    if (word.find('=') == std::string::npos && flags.count(word) == 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<Body> parser;
  if (!parsed(data, size, &parser)) return 0;
  auto message = parser.release();
  const std::string method(message.method_string());
  WipingString body = std::move(message.body());
  std::string path, why;
  RequestFields fields;
  if (readRequestFields(method, std::string(message.target()),
                        std::string(message[http::field::content_type]), &body, &path, &fields,
                        &why) != 0) {
    if (why.empty()) abort();
    return 0;
  }
  const RoutedRequest routed = routeRequest(method, path, fields);
  if (routed.refusal != 0) {
    if (routed.error.empty()) abort();
    if (routed.refusal != 400 && routed.refusal != 404 && routed.refusal != 405) abort();
    if (routed.refusal == 405 && routed.allow.empty()) abort();
    return 0;
  }
  if (routed.health || routed.metrics) return 0;
  checkWords(routed.words);
  Options options;
  if (parseRequestWords(routed.words, &options, &why) != 0 && why.empty()) abort();
  return 0;
}
