// ScriptedPeer: a Bolt server on loopback that answers as a test's script says, so that a
// test can make it misbehave at any step; it counts the requests it receives.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chunking.hpp"
#include "kolv/bolt/packstream.hpp"
#include "messages.hpp"

namespace kolv::bolt::testing {

struct Request {
  std::uint8_t tag = 0;
  List fields;
  int nth = 0;  // requests of this tag the peer received before, on any connection
};

// What the peer sends in answer, and what it does next.
struct Reply {
  // Reset: the connection is reset (RST) right behind `bytes`, which go out once the client
  // holds everything paced before them, so that the reset lands while the client is still
  // busy with the message `bytes` complete. StopReading: the connection stays open and
  // nothing more is read from it, so that the client's writes fill the socket's buffers.
  enum class Then { Continue, Close, Silence, Reset, StopReading };
  Bytes bytes;
  Then then = Then::Continue;
  // Sent before `bytes`, one after another with `pace` between them: a server that
  // trickles a message byte by byte, or one that keeps a session alive with empty chunks.
  std::vector<Bytes> paced = {};
  std::chrono::milliseconds pace{0};
};

inline Bytes message(std::uint8_t tag, List fields) {
  Bytes body, out;
  if (!encode(Structure{tag, std::move(fields)}, body))
    throw std::logic_error("unencodable test message");
  append_chunked(body, out);
  return out;
}
inline Bytes success(Dict metadata = {}) {
  return message(tag::success, {std::move(metadata)});
}
inline Bytes failure(const std::string& code, const std::string& text) {
  return message(tag::failure, {Dict{{"code", code}, {"message", text}}});
}
inline Bytes record(List values) {
  return message(tag::record, {std::move(values)});
}
inline Bytes ignored() {
  return message(tag::ignored, {});
}
// Two answers sent in one write.
inline Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Script {
  // The version handshake's reply; nothing keeps the peer silent from the start.
  std::optional<Bytes> version = Bytes{0, 0, 4, 5};
  // An answer for a request, or nothing for the well-behaved one (see normal_reply).
  std::function<std::optional<Reply>(const Request&)> respond;
  // When set, the first connection is reset (RST) once more than this many bytes arrived
  // on it after the version handshake, even in the middle of a message.
  std::optional<std::size_t> reset_first_after;
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("the scripted peer cannot listen");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    stopped_.notify_all();
    for (auto& t : threads) t.join();
    for (int fd : sockets_) ::close(fd);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns once `n` requests of kind `tag` arrived.
  void await_count(std::uint8_t tag, int n) {
    std::unique_lock lock(mutex_);
    counted_.wait(lock, [&] { return counts_[tag] >= n; });
  }
  int count(std::uint8_t tag) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(tag);
    return it == counts_.end() ? 0 : it->second;
  }

  // Ends every connection from the peer's side, returning once each client holds the end
  // of stream.
  void close_connections() {
    for (int fd : open_sockets()) {
      ::shutdown(fd, SHUT_WR);
      wait_until(fd, [](const tcp_info& i) {
        return i.tcpi_state == TCP_FIN_WAIT2 || i.tcpi_state == TCP_TIME_WAIT ||
               i.tcpi_state == TCP_CLOSE;
      });
    }
  }
  // The clients' ends of the open connections.
  std::vector<sockaddr_in> clients() {
    std::vector<sockaddr_in> out;
    for (int fd : open_sockets()) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) out.push_back(a);
    }
    return out;
  }
  // Sends bytes nobody asked for on every connection, returning once each client holds them.
  void send_unasked(const Bytes& bytes) {
    for (int fd : open_sockets()) {
      send_all(fd, bytes);
      wait_until(fd, [](const tcp_info& i) { return i.tcpi_unacked == 0; });
    }
  }

 private:
  // The answers of a well-behaved server: one reader, writer and router, itself.
  Reply normal_reply(const Request& r) const {
    switch (r.tag) {
      case tag::run:
        return {success({{"fields", List{"v"}}})};
      case tag::pull:
        return {joined(record({1}), success())};
      case tag::route:
        return {success(
            {{"rt",
              Dict{{"ttl", 300},
                   {"servers", List{Dict{{"role", "WRITE"}, {"addresses", List{address()}}},
                                    Dict{{"role", "READ"}, {"addresses", List{address()}}},
                                    Dict{{"role", "ROUTE"}, {"addresses", List{address()}}}}}}}})};
      case tag::goodbye:
        return {};
      default:
        return {success()};
    }
  }

  std::vector<int> open_sockets() {
    std::lock_guard lock(mutex_);
    return sockets_;
  }

  template <class Done>
  static void wait_until(int fd, Done done) {
    for (;;) {
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || done(info)) return;
      std::this_thread::yield();
    }
  }

  static bool send_all(int fd, const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Each answer goes out as it is written, without waiting for the client's ACK of the last.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      const bool first = accepted_++ == 0;
      sockets_.push_back(fd);
      threads_.emplace_back([this, fd, first] { serve(fd, first); });
    }
  }

  void serve(int fd, bool first) {
    std::uint8_t buffer[64 * 1024];
    std::size_t preamble = 0;
    while (preamble < 20) {
      const auto n = ::recv(fd, buffer, 20 - preamble, 0);
      if (n <= 0) return;
      preamble += static_cast<std::size_t>(n);
    }
    if (!script_.version) return drain(fd);
    send_all(fd, *script_.version);
    MessageReader reader;
    std::size_t received = 0;
    for (;;) {
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      received += static_cast<std::size_t>(n);
      if (first && script_.reset_first_after && received > *script_.reset_first_after)
        return reset(fd);
      reader.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
      for (auto m = reader.next(); m && *m; m = reader.next()) {
        auto v = decode(**m);
        auto* s = v ? v->get<Structure>() : nullptr;
        if (!s) return;
        Request request{s->tag, std::move(s->fields), 0};
        {
          std::lock_guard lock(mutex_);
          request.nth = counts_[request.tag]++;
        }
        counted_.notify_all();
        std::optional<Reply> scripted = script_.respond ? script_.respond(request) : std::nullopt;
        const Reply reply = scripted ? std::move(*scripted) : normal_reply(request);
        for (std::size_t i = 0; i < reply.paced.size(); ++i) {
          if (i > 0 && !pause(reply.pace)) return;
          if (!send_all(fd, reply.paced[i])) return;
        }
        if (reply.then == Reply::Then::Reset)
          wait_until(fd, [](const tcp_info& i) { return i.tcpi_unacked == 0; });
        if (!send_all(fd, reply.bytes)) return;
        if (reply.then == Reply::Then::Reset) return reset(fd);
        if (reply.then == Reply::Then::Close) {
          ::shutdown(fd, SHUT_WR);
          return;
        }
        if (reply.then == Reply::Then::Silence) return drain(fd);
        if (reply.then == Reply::Then::StopReading) return;
      }
    }
  }

  // Waits `pace` between two paced sends; false when the peer is being destroyed, which
  // need not wait for a pace to run out.
  bool pause(std::chrono::milliseconds pace) {
    std::unique_lock lock(mutex_);
    return !stopped_.wait_for(lock, pace, [&] { return stopping_; });
  }

  // Closes with a reset rather than an orderly end of stream.
  void reset(int fd) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    std::lock_guard lock(mutex_);
    ::close(fd);
    std::erase(sockets_, fd);
  }

  // Reads and drops whatever comes, answering nothing, until the client closes.
  static void drain(int fd) {
    std::uint8_t buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> sockets_;  // open connections
  int accepted_ = 0;
  std::vector<std::thread> threads_;
  std::map<std::uint8_t, int> counts_;
  std::condition_variable counted_;
  std::condition_variable stopped_;  // stopping_ was set
};

}  // namespace kolv::bolt::testing
