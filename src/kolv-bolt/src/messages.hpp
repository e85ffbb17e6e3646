// Bolt request messages as encoded bytes, and the reading of the server's responses.
#pragma once

#include <cstdint>
#include <optional>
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

struct Credentials {
  std::string user;
  std::string password;
};

// Requests written together, chunked, and the summaries the server owes for them: every
// request but GOODBYE is answered by exactly one SUCCESS, FAILURE or IGNORED. A request
// that cannot be encoded spoils the whole batch, which is then never sent.
class Outbox {
 public:
  // HELLO for `version`: the credentials go into it before 5.1 and into LOGON from 5.1 on.
  // `routing` is the routing context, sent only for routed connections.
  void hello(Version version, const std::string& user_agent, const Credentials& credentials,
             const Dict* routing);
  void logon(const Credentials& credentials);
  void run(const std::string& query, Dict parameters, const std::string& database, bool read_mode);
  void pull(std::int64_t n);
  void discard_all();
  void route(Dict routing, const std::string& database);
  void reset();
  void goodbye();

  const Bytes& bytes() const { return bytes_; }
  int answers() const { return answers_; }
  // Why a request could not be encoded.
  const std::optional<std::string>& error() const { return error_; }

 private:
  void add(std::uint8_t tag, List fields);

  Bytes bytes_;
  int answers_ = 0;
  std::optional<std::string> error_;
};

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
