// Bolt request messages as encoded bytes, and the reading of the server's responses.
#pragma once

#include <cstdint>
#include <string>

#include "kolv/bolt/error.hpp"
#include "kolv/bolt/packstream.hpp"

namespace kolv::bolt {

struct Version {
  int major = 0;
  int minor = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

namespace tag {
inline constexpr std::uint8_t hello = 0x01, goodbye = 0x02, reset = 0x0F, run = 0x10,
                              discard = 0x2F, pull = 0x3F, route = 0x66, logon = 0x6A;
inline constexpr std::uint8_t success = 0x70, record = 0x71, ignored = 0x7E, failure = 0x7F;
}  // namespace tag

// Appends one request, chunked, to `out`.
void append_message(std::uint8_t tag, List fields, Bytes& out);

struct Credentials {
  std::string user;
  std::string password;
};

// HELLO for `version`: the credentials go into it before 5.1 and into LOGON from 5.1 on.
// `routing` is the routing context, sent only for routed connections.
void append_hello(Version version, const std::string& user_agent, const Credentials& credentials,
                  const Dict* routing, Bytes& out);
void append_logon(const Credentials& credentials, Bytes& out);
void append_run(const std::string& query, Dict parameters, const std::string& database,
                bool read_mode, Bytes& out);
void append_pull(std::int64_t n, Bytes& out);
void append_discard_all(Bytes& out);
void append_route(Version version, Dict routing, const std::string& database, Bytes& out);

struct Response {
  std::uint8_t tag = 0;
  // SUCCESS, FAILURE: the metadata dictionary; RECORD: the list of values.
  Value body;
};

// Reads one response message; anything but the four response kinds is a protocol error.
BoltResult<Response> read_response(const Bytes& message);

// The server's failure from a FAILURE body: its status code and message in both the older
// and the newer metadata layout.
BoltError failure_error(const Value& metadata);

}  // namespace kolv::bolt
