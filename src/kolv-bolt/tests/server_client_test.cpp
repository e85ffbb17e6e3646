// The client against a real graph server on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>

#include "kolv/bolt/client.hpp"
#include "kolv/runtime/runtime.hpp"
#include "kolv/testing/neo4j_server.hpp"

namespace kolv::bolt {
namespace {

using testing::Neo4jServer;

struct Fixture {
  std::shared_ptr<runtime::Runtime> rt = *runtime::Runtime::start(3);

  std::shared_ptr<Client> client(const std::string& uri,
                                 std::string password = Neo4jServer::password,
                                 std::string database = "neo4j") {
    Settings s;
    s.uri = uri;
    s.user = Neo4jServer::user;
    s.password = std::move(password);
    s.database = std::move(database);
    auto c = Client::create(rt->executor(), s);
    EXPECT_TRUE(c.has_value()) << c.error().display();
    return c ? *c : nullptr;
  }

  BoltResult<QueryResult> query(Client& c, std::string q, Dict params = {}) {
    return runtime::block_on(*rt, c.query(std::move(q), std::move(params)));
  }
  BoltResult<QueryResult> execute(Client& c, std::string q, Dict params = {}) {
    return runtime::block_on(*rt, c.execute(std::move(q), std::move(params)));
  }
};

TEST(BoltServer, ParametersComeBackAsTheySent) {
  KOLV_NEO4J_OR_SKIP(server);
  Fixture f;
  auto c = f.client(server->uri());
  const List embedding = {0.25, -1.5, 3.0e-8};
  struct Case {
    const char* label;
    Value value;
  };
  const Case cases[] = {
      {"string", "a \"quoted\" text \xC3\xA5"},
      {"empty string", ""},
      {"long string", std::string(70000, 'y')},
      {"tiny int", -16},
      {"int64", std::int64_t{-9223372036854775807LL - 1}},
      {"float", 0.1},
      {"float list", embedding},
      {"bool", true},
      {"null", nullptr},
      {"map", Dict{{"k", List{1, "two"}}}},
  };
  for (const auto& cs : cases) {
    auto r = f.query(*c, "RETURN $v AS v", {{"v", cs.value}});
    ASSERT_TRUE(r.has_value()) << cs.label << ": " << r.error().display();
    ASSERT_EQ(r->columns, std::vector<std::string>{"v"});
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(*r->field(r->rows[0], "v"), cs.value) << cs.label;
    EXPECT_EQ(r->field(r->rows[0], "missing"), nullptr);
  }
}

TEST(BoltServer, RowsArriveInBatchesUntilTheServerHasNoMore) {
  KOLV_NEO4J_OR_SKIP(server);
  Fixture f;
  auto c = f.client(server->uri());
  for (std::int64_t n : {0, 1, 200, 201, 450}) {
    auto r = f.query(*c, "UNWIND range(1, $n) AS i RETURN i, 'x' AS s", {{"n", n}});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->rows.size(), static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) EXPECT_EQ(*r->field(r->rows[i], "i"), Value(i + 1));
  }
}

TEST(BoltServer, WritesWaitForTheServersSuccess) {
  KOLV_NEO4J_OR_SKIP(server);
  Fixture f;
  auto c = f.client(server->uri());
  ASSERT_TRUE(f.execute(*c, "MATCH (n:BoltProbe) DELETE n"));
  auto w = f.execute(*c, "UNWIND range(1, 300) AS i CREATE (:BoltProbe {i: i}) RETURN i");
  ASSERT_TRUE(w.has_value()) << w.error().display();
  EXPECT_TRUE(w->rows.empty());
  auto r = f.query(*c, "MATCH (n:BoltProbe) RETURN count(n) AS n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r->field(r->rows[0], "n"), Value(300));
  ASSERT_TRUE(f.execute(*c, "MATCH (n:BoltProbe) DELETE n"));
}

TEST(BoltServer, FailuresAreReportedAndTheConnectionIsReusedAfterReset) {
  KOLV_NEO4J_OR_SKIP(server);
  Fixture f;
  auto c = f.client(server->uri());
  struct Case {
    const char* query;
    const char* code;
  };
  const Case cases[] = {
      {"RETRN 1", "Neo.ClientError.Statement.SyntaxError"},
      // 200 rows arrive before the failure in the second batch.
      {"UNWIND range(1, 300) AS i RETURN CASE WHEN i = 250 THEN 1 / 0 ELSE i END AS v",
       "Neo.ClientError.Statement.ArithmeticError"},
      {"RETURN vector.similarity.cosine([1.0, 0.0], [1.0, 0.0, 0.0]) AS s",
       "Neo.ClientError.Statement.ArgumentError"},
  };
  for (const auto& cs : cases) {
    auto r = f.query(*c, cs.query);
    ASSERT_FALSE(r.has_value()) << cs.query;
    EXPECT_EQ(r.error().kind, BoltError::Kind::Server) << cs.query;
    EXPECT_EQ(r.error().code, cs.code) << r.error().display();
    EXPECT_FALSE(r.error().message.empty());
    auto again = f.query(*c, "RETURN 1 AS one");
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(*again->field(again->rows[0], "one"), Value(1));
    EXPECT_EQ(c->open_connections(), 1u) << "the reset connection went back to the pool";
    EXPECT_EQ(c->opened_connections(), 1u) << "the same connection served every statement";
  }
}

TEST(BoltServer, ConnectionErrorsAtTheFirstStatement) {
  KOLV_NEO4J_OR_SKIP(server);
  Fixture f;
  // A port nobody listens on: fails at once, without retries.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto closed_port = probe.local_endpoint().port();
  probe.close();
  struct Case {
    std::string uri, password, database;
    BoltError::Kind kind;
    std::string code;
  };
  const Case cases[] = {
      {"bolt://127.0.0.1:" + std::to_string(closed_port), Neo4jServer::password, "neo4j",
       BoltError::Kind::Connection, ""},
      {server->uri(), "wrong-password", "neo4j", BoltError::Kind::Server,
       "Neo.ClientError.Security.Unauthorized"},
      {server->uri(), Neo4jServer::password, "nosuchdb", BoltError::Kind::Server,
       "Neo.ClientError.Database.DatabaseNotFound"},
      {server->uri("neo4j"), Neo4jServer::password, "nosuchdb", BoltError::Kind::Server,
       "Neo.ClientError.Database.DatabaseNotFound"},
  };
  for (const auto& cs : cases) {
    auto c = f.client(cs.uri, cs.password, cs.database);
    const auto start = std::chrono::steady_clock::now();
    auto r = f.query(*c, "RETURN 1");
    ASSERT_FALSE(r.has_value()) << cs.uri;
    EXPECT_EQ(r.error().kind, cs.kind) << r.error().display();
    EXPECT_EQ(r.error().code, cs.code) << r.error().display();
    EXPECT_EQ(r.error().display().find("wrong-password"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

TEST(BoltServer, RoutedUriUsesTheServersRoutingTable) {
  KOLV_NEO4J_OR_SKIP(server);
  Fixture f;
  auto c = f.client(server->uri("neo4j"));
  for (int i = 0; i < 3; ++i) {
    auto r = f.query(*c, "RETURN $i AS i", {{"i", i}});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r->field(r->rows[0], "i"), Value(i));
  }
  auto read = runtime::block_on(*f.rt, c->query("RETURN 2 AS two", {}, AccessMode::Read));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // The table names the one server for every role, so the router connection is reused.
  EXPECT_EQ(c->open_connections(), 1u);
  EXPECT_EQ(c->opened_connections(), 1u);
}

boost::asio::awaitable<void> one_of_many(std::shared_ptr<Client> c, int i, std::atomic<int>* ok,
                                         std::atomic<int>* done, int n, std::promise<void>* all) {
  // Long enough that the statements overlap. (Arguments are built first; g++ 12: see
  // kolv/runtime/task.hpp.)
  std::string q = "UNWIND range(1, 2000) AS x WITH sum(x) AS s RETURN $i AS i";
  Dict params{{"i", i}};
  auto r = co_await c->query(std::move(q), std::move(params));
  if (r && *r->field(r->rows[0], "i") == Value(i)) ++*ok;
  if (++*done == n) all->set_value();
}

TEST(BoltServer, SixtyFourStatementsAtOnceHoldAtMostSixteenConnections) {
  KOLV_NEO4J_OR_SKIP(server);
  Fixture f;
  auto c = f.client(server->uri());
  constexpr int n = 64;
  std::atomic<int> ok{0}, done{0};
  std::promise<void> all;
  for (int i = 0; i < n; ++i)
    boost::asio::co_spawn(f.rt->make_strand(), one_of_many(c, i, &ok, &done, n, &all),
                          boost::asio::detached);
  all.get_future().wait();
  EXPECT_EQ(ok.load(), n);
  EXPECT_LE(c->peak_connections(), 16u);
  EXPECT_GT(c->peak_connections(), 1u);
  EXPECT_LE(c->open_connections(), 16u);
}

TEST(BoltServer, TlsVerifiesTheServerAgainstTheTrustStore) {
  KOLV_NEO4J_OR_SKIP(server, true);
  Fixture f;
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string saved_value = saved ? saved : "";
  // Without the private certificate in the trust store the server is refused.
  setenv("SSL_CERT_FILE", "/nonexistent", 1);
  for (const char* scheme : {"bolt+s", "neo4j+s"}) {
    auto c = f.client(server->uri(scheme));
    auto r = f.query(*c, "RETURN 1");
    ASSERT_FALSE(r.has_value()) << scheme;
    EXPECT_EQ(r.error().kind, BoltError::Kind::Connection);
    EXPECT_NE(r.error().message.find("TLS handshake"), std::string::npos) << r.error().message;
  }
  setenv("SSL_CERT_FILE", server->cert_file().c_str(), 1);
  for (const std::string& uri : {server->uri("bolt+s"), server->uri("neo4j+s"),
                                 "bolt+s://localhost:" + std::to_string(server->port())}) {
    auto c = f.client(uri);
    auto r = f.query(*c, "RETURN 'secure' AS s");
    ASSERT_TRUE(r.has_value()) << uri << ": " << r.error().display();
    EXPECT_EQ(*r->field(r->rows[0], "s"), Value("secure"));
  }
  // Plain Bolt is refused by a server that requires TLS.
  auto plain = f.client(server->uri());
  EXPECT_FALSE(f.query(*plain, "RETURN 1").has_value());
  if (saved)
    setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace kolv::bolt
