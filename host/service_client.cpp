/*
 * Carries one request to the agent service as HTTP over a UNIX socket and turns the answer into an
 * outcome. connect must have succeeded before send, which uses the same socket held in the
 * session. send reads the header first and lets the content type choose the path: a stream of
 * frames, a whole outcome, or a refusal whose text becomes the error.
 */
#include "host/service_client.h"

#include <string.h>  // explicit_bzero

#include <chrono>
#include <cstdlib>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <rapidjson/document.h>

#include "host/deadline_socket.h"
#include "host/outcome_wire.h"

namespace http = boost::beast::http;

namespace {

const char kDefaultSocket[] = "/run/qor-agent/auth.sock";
constexpr std::chrono::seconds kConnectTimeout{5};
constexpr std::chrono::seconds kRequestTimeout{300};
// An outcome is the reply message whole: a listing of a hundred thousand principals is large,
// but not this large.
constexpr uint64_t kMaxReplyBytes = 1ull << 30;

void wipe(std::string* text) {
  // clear() only resets the length, so the bytes are overwritten first, with a call that the
  // optimiser may not drop.
  if (!text->empty()) explicit_bzero(&(*text)[0], text->size());
  text->clear();
}

// The message of a refusal that the service answers before any request ran (past a limit, a
// request it cannot read): the "message" of its JSON object, else the body's start.
std::string messageOf(const std::string& body) {
  rapidjson::Document document;
  document.Parse(body.c_str());
  if (!document.HasParseError() && document.IsObject() && document.HasMember("message") &&
      document["message"].IsString()) {
    return document["message"].GetString();
  }
  return body.substr(0, 300);
}

}  // namespace

std::string agentSocketPath() {
  const char* path = std::getenv("QOR_AGENT_SOCKET");
  // A variable that is set but empty counts as not set.
  return path != nullptr && *path != '\0' ? std::string(path) : std::string(kDefaultSocket);
}

struct ServiceClient::Session {
  DeadlineSocket socket;
};

ServiceClient::ServiceClient() : session_(std::make_unique<Session>()) {}
// Defaulted here, where Session is complete; unique_ptr could not delete it from the header.
ServiceClient::~ServiceClient() = default;

ServiceClient::Reached ServiceClient::connect(const std::string& path, std::string* error) {
  if (!DeadlineSocket::fitsAddress(path)) {
    *error = "the agent service's socket " + path + " is longer than the " +
             std::to_string(DeadlineSocket::kMaxPath) + " bytes that the path of a UNIX socket may have";
    return Reached::kBadPath;
  }
  // kNo leaves *error untouched; only kBadPath fills it.
  return session_->socket.connect(path, kConnectTimeout) ? Reached::kYes : Reached::kNo;
}

int ServiceClient::send(const ApiRequest& request, RequestOutcome* out, std::string* error,
                        const std::function<int(const QORMessage&)>& batch) {
  http::request<http::string_body> message(http::string_to_verb(request.method), request.target,
                                           11);
  // HTTP/1.1 demands a Host field, even though a UNIX socket has no host name.
  message.set(http::field::host, "localhost");
  message.set(http::field::accept, kOutcomeMediaType);
  message.set(http::field::user_agent, "qorauth");
  if (!request.body.str().empty()) {
    message.set(http::field::content_type, "application/json");
    // Room for the whole body up front, so that appending does not reallocate and the later wipe
    // reaches this copy.
    message.body().reserve(request.body.str().size());
    message.body().append(request.body.str());
  }
  message.keep_alive(false);
  // Sets the content length from the body, so it must follow the last change to it.
  message.prepare_payload();

  DeadlineSocket& socket = session_->socket;
  // One point in time for the write and all reads together; it is not renewed as frames arrive.
  socket.setDeadline(std::chrono::steady_clock::now() + kRequestTimeout);
  boost::system::error_code failure;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast's own limit for a response body is far lower and would cut off large listings.
  parser.body_limit(kMaxReplyBytes);
  // The request goes whole in one write, right after the connect.
  http::write(socket, message, failure);
  // The body may hold a password, so it goes as soon as the write is over, failed or not.
  wipe(&message.body());
  if (!failure) http::read_header(socket, buffer, parser, failure);
  const bool streamed =
      !failure && parser.get()[http::field::content_type] == kOutcomeStreamMediaType;
  bool ended = false;
  if (streamed) {
    // Only the frames on the way are held: each is printed and dropped as it is whole.
    parser.body_limit(boost::none);
    while (!failure && !ended && !parser.is_done()) {
      http::read_some(socket, buffer, parser, failure);
      // Runs even after a failed read, so frames that came in before the failure still reach
      // `batch`; the failure is reported after the loop.
      if (takeFrames(&parser.get().body(), batch, out, &ended, error) != 0) return -1;
    }
  } else if (!failure) {
    http::read(socket, buffer, parser, failure);
  }
  const bool inTime = failure != boost::asio::error::timed_out;
  if (!inTime) {
    *error = "the agent service did not answer within " +
             std::to_string(kRequestTimeout.count()) + " seconds";
    return -1;
  }
  if (failure) {
    *error = "the agent service's answer could not be read: " + failure.message();
    return -1;
  }
  const auto& response = parser.get();
  if (streamed) {
    // A body that ended properly as HTTP is not enough: without the end frame the listing counts
    // as cut short.
    if (ended) return 0;
    *error = "the agent service's answer ended before the end of the listing";
    return -1;
  }
  // Decided by the content type, not the status: an outcome is decoded whatever status came with
  // it.
  if (response[http::field::content_type] != kOutcomeMediaType) {
    *error = "the agent service answered " + std::to_string(response.result_int()) + ": " +
             messageOf(response.body());
    return -1;
  }
  return decodeOutcome(response.body(), out, error);
}
