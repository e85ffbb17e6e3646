// BoltError: why a Bolt client call failed, with the server's status code when it sent one.
#pragma once

#include <expected>
#include <string>

namespace kolv::bolt {

struct BoltError {
  enum class Kind {
    Config,      // settings or URI the client cannot serve; nothing was sent
    Connection,  // the network or TLS layer failed; the connection is gone
    Protocol,    // the server sent something this client does not accept
    Server,      // the server answered FAILURE
    Routing,     // a routed URI's table names no server for the statement's role
  };

  Kind kind = Kind::Protocol;
  std::string code;  // the server's status code (Server kind only)
  std::string message;

  static BoltError config(std::string m) { return {Kind::Config, {}, std::move(m)}; }
  static BoltError connection(std::string m) { return {Kind::Connection, {}, std::move(m)}; }
  static BoltError protocol(std::string m) { return {Kind::Protocol, {}, std::move(m)}; }
  static BoltError server(std::string code, std::string m) {
    return {Kind::Server, std::move(code), std::move(m)};
  }
  static BoltError routing(std::string m) { return {Kind::Routing, {}, std::move(m)}; }

  // A failure the server declared transient: its transaction was rolled back, so running
  // the statement again cannot apply it twice.
  bool transient() const;
  // The server no longer takes writes for the database (it lost the lead of its cluster, or
  // serves the database read-only): the statement did not run there, and a routing table
  // that names it as a writer is stale.
  bool stale_route() const;
  // "{code}: {message}" for server failures, the message otherwise.
  std::string display() const;
};

template <class T>
using BoltResult = std::expected<T, BoltError>;

}  // namespace kolv::bolt
