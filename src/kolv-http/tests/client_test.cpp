/*
 * Runs HttpClient against the scripted OpenAI-compatible peer. One peer is shared by the suite and
 * reset before each test. Each test scripts the peer's reply, sends through `send` or `post`, then
 * checks both the Outcome and what the peer recorded: method, path, body, headers in order, and
 * the `client` field. Besides ordinary replies, it covers headers and URLs that must be refused
 * before anything is sent, bodies that break off, connection reuse, 64 concurrent requests, and
 * held transfers ended by cancellation or by destroying the client.
 */
#include "kolv/http/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "kolv/http/testing/openai_peer.hpp"
#include "support.hpp"

namespace kolv::http {
namespace {

using nlohmann::json;
using testing::OpenAiPeer;
using testing::SharedPeerTest;
using namespace kolv::http::test;

// Headers that most tests send; the header-injection test checks that the `sk` part of such a
// value never shows up in an error.
const std::vector<Header> kJsonHeaders = {{"Authorization", "Bearer sk-test"},
                                          {"Content-Type", "application/json"}};

// Keeps the recorded headers in arrival order, so comparing against an expected vector checks
// order and also that no extra header was sent.
std::vector<std::pair<std::string, std::string>> header_list(const json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& pair : request.at("headers")) out.emplace_back(pair.at(0), pair.at(1));
  return out;
}

// Members are built in declaration order. The environment is cleared before the client exists. The
// client is built from `rt_`'s executor and is destroyed before the runtime.
class HttpClientTest : public SharedPeerTest<HttpClientTest> {
 protected:
  // Posts to a path on the shared peer and blocks until the Outcome arrives.
  Outcome send(std::string path, std::vector<Header> headers = kJsonHeaders,
               std::string body = "{}") {
    return post(*rt_, client_, peer_->url(path), std::move(headers), std::move(body));
  }

  // Unsets the proxy, CGI and CA variables so requests go straight to the loopback peer.
  CleanNetworkEnv env_;
  std::shared_ptr<runtime::Runtime> rt_ = start_runtime();
  HttpClient client_{rt_->executor()};
};

TEST_F(HttpClientTest, PostSendsTheBodyAndHeadersAsGivenAndReturnsTheReply) {
  peer_->script_one("/v1/things", {{"status", 201}, {"body", "created"}});
  auto reply = send("/v1/things", kJsonHeaders, R"({"model":"m","input":["a"]})");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 201u);
  EXPECT_EQ(reply->body, "created");
  EXPECT_FALSE(reply->body_error);

  const json requests = peer_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/v1/things");
  EXPECT_EQ(requests[0]["body"], R"({"model":"m","input":["a"]})");
  // Exactly these five headers, in this order. Content-Length 27 is the byte count of the body
  // sent above, `{"model":"m","input":["a"]}`.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(peer_->port())},
      {"Accept", "*/*"},
      {"Authorization", "Bearer sk-test"},
      {"Content-Type", "application/json"},
      {"Content-Length", "27"},
  };
  EXPECT_EQ(header_list(requests[0]), expected);
}

// An empty value and a value ending in a blank must both arrive as given.
TEST_F(HttpClientTest, HeaderValuesEndingInABlankAreSentUnchanged) {
  ASSERT_TRUE(send("/v1/chat/completions", {{"Authorization", "Bearer "}, {"X-Empty", ""}}));
  const json request = peer_->requests().at(0);
  EXPECT_EQ(OpenAiPeer::header(request, "Authorization"), "Bearer ");
  bool saw_empty = false;
  // `saw_empty` stays false if X-Empty was dropped, so the check covers presence as well as
  // emptiness.
  for (const auto& [name, value] : header_list(request))
    if (name == "X-Empty") saw_empty = value.empty();
  EXPECT_TRUE(saw_empty);
}

TEST_F(HttpClientTest, StatusesOutsideSuccessAreReturnedWithTheirBody) {
  struct Case {
    int status;
    std::string body;
  };
  // Statuses outside 2xx, including one with an empty body and 599 outside the usual range, come
  // back as successful Outcomes whose reply says `success()` is false.
  for (const Case& c : {Case{404, "missing"}, Case{500, "oops"}, Case{429, ""}, Case{599, "odd"}}) {
    peer_->script_one("/s", {{"status", c.status}, {"body", c.body}});
    auto reply = send("/s");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, static_cast<unsigned>(c.status));
    EXPECT_EQ(reply->body, c.body);
    EXPECT_FALSE(reply->success());
  }
}

// The Location points at the same peer, so a followed redirect would record a second request for
// /to.
TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  peer_->script_one(
      "/from",
      {{"status", 302}, {"headers", {{"Location", peer_->url("/to")}}}, {"body", "moved"}});
  auto reply = send("/from");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302u);
  EXPECT_EQ(reply->body, "moved");
  const json requests = peer_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/from");
}

TEST_F(HttpClientTest, BodyBytesArriveUnchanged) {
  // Built with an explicit length of 10 so the embedded NUL byte is kept.
  const std::string bytes = std::string("ok \xff\xfe\x00 end", 10);
  peer_->script_one("/raw", {{"body_b64", "b2sg//4AIGVuZA=="}});  // base64 of `bytes`
  auto reply = send("/raw");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, bytes);
}

TEST_F(HttpClientTest, LargeBodiesTravelWholeBothWays) {
  // Far beyond what curl reads from a socket per readiness event.
  const std::string big(6 * 1024 * 1024, 'x');
  // With `json`, the peer sends `big` as a JSON string, so the expected body is `big` wrapped in
  // quotes.
  peer_->script_one("/big", {{"json", big}});
  // 3 MiB of `y` plus two quotes, sent as a JSON string.
  const std::string request_body = "\"" + std::string(3 * 1024 * 1024, 'y') + "\"";
  auto reply = send("/big", kJsonHeaders, request_body);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "\"" + big + "\"");
  EXPECT_EQ(peer_->requests().at(0)["body"].get<std::string>().size(), request_body.size());
}

// The peer closes after 4 of the 10 body bytes. The reply keeps "0123" and reports the 10 - 4 = 6
// missing bytes in `body_error`. This happens the same way for 200 and 500.
TEST_F(HttpClientTest, ABodyThatBreaksOffIsReportedWithTheStatus) {
  for (int status : {200, 500}) {
    peer_->script_one("/cut", {{"status", status}, {"body", "0123456789"}, {"truncate", 4}});
    auto reply = send("/cut");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, static_cast<unsigned>(status));
    EXPECT_EQ(reply->body, "0123");
    ASSERT_TRUE(reply->body_error);
    EXPECT_EQ(reply->body_error->message,
              "error reading response body: transfer closed with 6 bytes remaining to read");
  }
  // The broken connection is not reused.
  ASSERT_TRUE(send("/v1/chat/completions"));
}

// The peer's `client` field is the same for all three requests, which the test takes as one reused
// connection.
TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send("/v1/chat/completions"));
  const json requests = peer_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["client"], requests[1]["client"]);
  EXPECT_EQ(requests[1]["client"], requests[2]["client"]);
}

// All 64 posts are spawned before any is awaited, so they overlap. Each text is distinct, so a
// reply delivered to the wrong request would carry another text's embedding.
TEST_F(HttpClientTest, ConcurrentRequestsEachGetTheirOwnReply) {
  constexpr int kRequests = 64;
  std::vector<std::future<Outcome>> pending;
  std::vector<std::string> texts;
  for (int i = 0; i < kRequests; ++i) {
    texts.push_back("text number " + std::to_string(i));
    const std::string body = json{{"model", "m"}, {"input", {texts.back()}}}.dump();
    pending.push_back(asio::co_spawn(rt_->executor(),
                                     client_.post(peer_->url("/v1/embeddings"), kJsonHeaders, body),
                                     asio::use_future));
  }
  // The peer's default embedding for each text, in the same order as `pending`.
  const auto vectors = peer_->embed(texts);
  for (int i = 0; i < kRequests; ++i) {
    Outcome reply = pending[i].get();
    ASSERT_TRUE(reply) << reply.error().message;
    const auto got = json::parse(reply->body)["data"][0]["embedding"].get<std::vector<float>>();
    EXPECT_EQ(got, vectors[i]) << "request " << i;
  }
}

TEST_F(HttpClientTest, HeadersWithLineBreaksAreRefusedBeforeAnythingIsSent) {
  struct Case {
    Header header;
    std::string error;
  };
  // CR or LF in either a value or a name is refused. The message names the header but never
  // repeats the value.
  const Case cases[] = {
      {{"Authorization", "Bearer sk\r\nX-Injected: 1"},
       "invalid value for header Authorization: contains CR or LF"},
      {{"Authorization", "Bearer sk\n"},
       "invalid value for header Authorization: contains CR or LF"},
      {{"Authorization", "\rBearer"}, "invalid value for header Authorization: contains CR or LF"},
      {{"X-Bad\r\nName", "v"}, "invalid header name: contains CR or LF"},
  };
  for (const Case& c : cases) {
    auto reply = send("/v1/chat/completions", {c.header, {"Content-Type", "application/json"}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, c.error);
    EXPECT_EQ(reply.error().message.find("sk"), std::string::npos) << "the value must not leak";
  }
  // Only /after is recorded, so none of the refused requests reached the peer.
  ASSERT_TRUE(send("/after"));
  const json requests = peer_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/after");
}

TEST_F(HttpClientTest, UnusableUrlsFailWithoutARequest) {
  struct Case {
    std::string url;
    std::string error;
  };
  // A URL with no usable scheme fails with "Bad scheme". A scheme other than http or https fails
  // as unsupported. Port 99999 is above 65535 and fails as out of range.
  const Case cases[] = {
      {"not a url", "invalid URL (not a url): Bad scheme"},
      {"", "invalid URL (): Bad scheme"},
      {"ftp://127.0.0.1/x", "invalid URL (ftp://127.0.0.1/x): unsupported scheme ftp"},
      {"http://127.0.0.1:99999/x",
       "invalid URL (http://127.0.0.1:99999/x): Port number was not a decimal number between 0 "
       "and 65535"},
  };
  for (const Case& c : cases) {
    auto reply = post(*rt_, client_, c.url);
    ASSERT_FALSE(reply) << c.url;
    EXPECT_EQ(reply.error().message, c.error);
  }
}

TEST_F(HttpClientTest, ARefusedConnectionIsATransportError) {
  // A loopback port with no listener, so the connection is refused. The message includes the URL
  // and the target port.
  const int port = closed_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/embeddings";
  auto reply = post(*rt_, client_, url);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "error sending request for url (" + url +
                                       "): Failed to connect to 127.0.0.1 port " +
                                       std::to_string(port) + ": Couldn't connect to server");
}

// The peer holds its reply, so the transfer is still open when the cancellation arrives.
TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineAbortsTheTransfer) {
  peer_->script_one("/held", {{"hold", true}, {"body", "late"}});
  // The coroutine runs on this strand, and the signal is emitted on the same strand through
  // `post`. That keeps the emit from racing the coroutine that owns the slot.
  auto strand = asio::make_strand(rt_->executor());
  asio::cancellation_signal cancel;
  auto pending = asio::co_spawn(strand, client_.post(peer_->url("/held"), kJsonHeaders, "{}"),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Waits until the request is in flight, so the cancellation aborts a live transfer rather than
  // one that has not started.
  peer_->wait_for_requests(1);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  Outcome reply = pending.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "request cancelled");
  // Lets the peer finish the held reply after the client has stopped waiting for it.
  peer_->release();

  // The client goes on serving after an aborted transfer.
  auto next = send("/v1/chat/completions");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->status, 200u);
}

// Uses its own client so it can be destroyed mid-transfer without affecting the fixture's client.
TEST_F(HttpClientTest, DroppingTheClientEndsItsTransfers) {
  peer_->script_one("/held", {{"hold", true}});
  auto client = std::make_unique<HttpClient>(rt_->executor());
  auto pending = asio::co_spawn(
      rt_->executor(), client->post(peer_->url("/held"), kJsonHeaders, "{}"), asio::use_future);
  peer_->wait_for_requests(1);
  // Destroying the client while the coroutine awaits a held reply makes that coroutine finish with
  // "HTTP client closed".
  client.reset();
  Outcome reply = pending.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "HTTP client closed");
  peer_->release();
}

}  // namespace
}  // namespace kolv::http
