// InProcessPeer: an OpenAI-compatible chat and embeddings server on a loopback port of this
// process. Every connection is a coroutine and every delay a timer, so many delayed requests
// are answered side by side, unlike a peer that serves its connections under one interpreter
// lock.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace kolv::bench {

// Serves chat and embedding replies from a loopback socket on a thread of its own. The acceptor
// binds port 0, so the system picks a free port and `url` reports it. Every request waits `delay_`
// on a timer before its answer, and the timers of different connections run side by side on the
// one `io_context`.
class InProcessPeer {
 public:
  // Members are built in declaration order, so `io_` exists before `acceptor_` is bound to it. The
  // accept loop is spawned before the thread starts; it never finishes, so `io_.run()` keeps
  // running until the destructor stops it.
  InProcessPeer(std::chrono::milliseconds delay, std::string chat_reply)
      : delay_(delay),
        chat_reply_(std::move(chat_reply)),
        acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~InProcessPeer() {
    // `stop` makes `run` return on the peer's thread, and `join` waits for it before the acceptor
    // and context are destroyed.
    io_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    // The port comes from the bound acceptor, because it was chosen by the system when binding to
    // port 0.
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      // Each connection gets its own detached coroutine, so the loop goes straight back to
      // accepting while earlier connections wait on their timers.
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  // Requests of one keep-alive connection, one after another, until the client closes it.
  awaitable<void> serve(tcp::socket socket) {
    // Lives across requests: `async_read_until` can read past the blank line, and those bytes are
    // the start of the body or of the next request.
    std::string buffer;
    try {
      for (;;) {
        // `head_size` counts up to and including the terminating blank line.
        const std::size_t head_size = co_await boost::asio::async_read_until(
            socket, boost::asio::dynamic_buffer(buffer), "\r\n\r\n", boost::asio::use_awaitable);
        std::string head = buffer.substr(0, head_size);
        buffer.erase(0, head_size);
        // Lowercasing the head lets header names match in any case; the path is lowercased too.
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The path lies between the first two spaces of the request line: "post /v1/embeddings
        // http/1.1" gives "/v1/embeddings".
        const std::string path = head.substr(
            head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
        std::size_t length = 0;
        if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          // 17 is the length of "\r\ncontent-length:"; `stoul` skips the spaces before the number.
          // Without the header the body is empty.
          length = std::stoul(head.substr(at + 17));
        }
        // A client sending this header waits for the interim reply before it sends the body. 25 is
        // the byte count of the reply without the literal's closing NUL.
        if (head.find("\r\nexpect: 100-continue") != std::string::npos) {
          co_await boost::asio::async_write(
              socket, boost::asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25),
              boost::asio::use_awaitable);
        }
        // Reads only the bytes of the body that are not already buffered.
        if (buffer.size() < length) {
          co_await boost::asio::async_read(socket, boost::asio::dynamic_buffer(buffer),
                                           boost::asio::transfer_exactly(length - buffer.size()),
                                           boost::asio::use_awaitable);
        }
        const std::string body = buffer.substr(0, length);
        // Bytes beyond the body stay in `buffer` for the next request on this connection.
        buffer.erase(0, length);

        // The wait suspends only this coroutine, so other connections keep being served during the
        // delay.
        boost::asio::steady_timer timer(io_, delay_);
        co_await timer.async_wait(boost::asio::use_awaitable);
        const std::string reply = answer(path, body);
        // The Content-Length header lets the keep-alive client find where this reply ends.
        const std::string response =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(reply.size()) + "\r\n\r\n" + reply;
        co_await boost::asio::async_write(socket, boost::asio::buffer(response),
                                          boost::asio::use_awaitable);
      }
    } catch (const std::exception&) {
      // The client closed the connection.
    }
  }

  std::string answer(const std::string& path, const std::string& body) const {
    // Requests are routed by path suffix alone; any other path gets the chat reply.
    if (path.ends_with("/embeddings")) {
      const auto input = nlohmann::json::parse(body).at("input");
      nlohmann::json data = nlohmann::json::array();
      for (std::size_t i = 0; i < input.size(); ++i) {
        // Eight dimensions derived from the text, so searches have something to rank.
        const auto h = std::hash<std::string>{}(input[i].get<std::string>());
        nlohmann::json v = nlohmann::json::array();
        // Dimension k is byte k of the text's hash scaled to [0, 1]: a byte of 0xFF gives 1.0 and
        // a byte of 0 gives 0.0. Equal texts give equal vectors within one run.
        for (int k = 0; k < 8; ++k) v.push_back(static_cast<double>((h >> (8 * k)) & 0xFF) / 255.0);
        data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", v}});
      }
      return nlohmann::json{{"object", "list"}, {"data", data}}.dump();
    }
    // The configured reply becomes the content of a single assistant choice.
    return nlohmann::json{
        {"choices",
         {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", chat_reply_}}}}}}}
        .dump();
  }

  std::chrono::milliseconds delay_;
  std::string chat_reply_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace kolv::bench
