// InProcessPeer: an OpenAI-compatible chat and embeddings server on a loopback port of this
// process, with a thread per request, so 64 delayed requests are answered side by side
// instead of one after another as a single-interpreter peer does.
#pragma once

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace kolv::bench {

class InProcessPeer {
 public:
  InProcessPeer(std::chrono::milliseconds delay, std::string chat_reply)
      : delay_(delay), chat_reply_(std::move(chat_reply)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(256); };
    server_.set_keep_alive_max_count(100000);
    server_.Post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(delay_);
      const auto input = nlohmann::json::parse(req.body).at("input");
      nlohmann::json data = nlohmann::json::array();
      for (std::size_t i = 0; i < input.size(); ++i) {
        // Eight dimensions derived from the text, so searches have something to rank.
        const auto h = std::hash<std::string>{}(input[i].get<std::string>());
        nlohmann::json v = nlohmann::json::array();
        for (int k = 0; k < 8; ++k) v.push_back(static_cast<double>((h >> (8 * k)) & 0xFF) / 255.0);
        data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", v}});
      }
      res.set_content(nlohmann::json{{"object", "list"}, {"data", data}}.dump(),
                      "application/json");
    });
    server_.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(delay_);
      const nlohmann::json reply = {
          {"choices",
           {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", chat_reply_}}}}}}};
      res.set_content(reply.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket already listens: connections made before the loop starts wait in its queue.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  ~InProcessPeer() {
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::chrono::milliseconds delay_;
  std::string chat_reply_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kolv::bench
