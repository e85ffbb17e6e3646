// One-shot reply: a value sent once from any thread (a plain thread too) and awaited by a
// coroutine. A sender dropped without sending ends the wait with nothing.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <optional>

#include "kolv/runtime/task.hpp"

namespace kolv::runtime {

template <class T>
class OneShot {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      close();
      channel_ = std::move(other.channel_);
      return *this;
    }
    ~Sender() { close(); }

    // Delivers the value; returns false when the receiver is gone.
    bool send(T value) {
      if (!channel_) return false;
      const bool sent = channel_->try_send(boost::system::error_code{}, std::move(value));
      channel_.reset();
      return sent;
    }

   private:
    void close() {
      if (channel_) {
        channel_->close();
        channel_.reset();
      }
    }
    std::shared_ptr<Channel> channel_;
  };

  template <class Executor>
  explicit OneShot(const Executor& ex) : channel_(std::make_shared<Channel>(ex, 1)) {}

  Sender sender() { return Sender(channel_); }

  // The sent value, or nothing when the sender was dropped unsent.
  asio::awaitable<std::optional<T>> receive() {
    auto [ec, value] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace kolv::runtime
