/*
 * Turns a reply into a Beast response and serializes that into one string, head and body together.
 */
#include "service/reply_bytes.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

namespace http = boost::beast::http;

std::string replyBytes(const ServiceReply& reply, unsigned version, bool keepAlive) {
  http::response<http::string_body> response(static_cast<http::status>(reply.status), version);
  response.set(http::field::server, "qorauthd");
  response.set(http::field::content_type, reply.contentType);
  // set() replaces a field of the same name, so a reply's own header wins over the two above.
  for (const auto& header : reply.headers) response.set(header.first, header.second);
  response.body() = reply.body;
  response.keep_alive(keepAlive);
  // Derives Content-Length from the body, so it must follow the body's assignment.
  response.prepare_payload();
  std::string out;
  out.reserve(reply.body.size() + 256);
  http::serializer<false, http::string_body> writer(response);
  boost::system::error_code error;
  while (!error && !writer.is_done()) {
    writer.next(error, [&](boost::system::error_code&, const auto& buffers) {
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      // Without consume() the serializer would offer the same bytes again and never be done.
      writer.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return out;
}
