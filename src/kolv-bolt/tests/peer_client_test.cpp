// The client against a scripted server on loopback that misbehaves at each step.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>

#include "kolv/bolt/client.hpp"
#include "kolv/runtime/runtime.hpp"
#include "scripted_peer.hpp"

namespace kolv::bolt {
namespace {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kShort = 300ms, kLong = 20s;
using testing::Reply;
using testing::Request;
using testing::Script;
using testing::ScriptedPeer;

// What happens before the statement under test: nothing, or a first statement leaves an
// idle connection in the pool, which the peer then leaves alone, closes, or sends unasked
// bytes on.
enum class Before { Nothing, IdleConnection, PeerCloses, PeerSendsUnasked };
// The statement under test.
enum class Call { Query, Execute, Routed, WideParameter, LargeParameter };

struct Case {
  const char* label;
  Script script;
  Call call = Call::Query;
  Before before = Before::Nothing;
  // The open and answer timeouts: short only where a silence is under test, so that a slow
  // machine cannot trip the others.
  std::chrono::milliseconds timeouts = kLong;
  // Empty: the statement succeeds. "{addr}" stands for the peer's address.
  std::string error;
  BoltError::Kind kind = BoltError::Kind::Protocol;
  // When set, a statement that follows succeeds, and the peer has then seen this many
  // HELLOs: one when the session was reused, two when it was replaced.
  int hellos = 0;
  int runs = -1;  // when set, the RUNs the peer saw by the end
};

// Answers the `nth` request of kind `t` with `reply`, every other request as a sound server.
Script on(std::uint8_t t, Reply reply, int nth = 0) {
  Script s;
  s.respond = [=](const Request& r) -> std::optional<Reply> {
    if (r.tag == t && r.nth == nth) return reply;
    return std::nullopt;
  };
  return s;
}
Script version(std::optional<Bytes> reply) {
  Script s;
  s.version = std::move(reply);
  return s;
}
Reply silence(Bytes first = {}) {
  return {std::move(first), Reply::Then::Silence};
}
// `answer` one byte at a time, each well within the silence bound of the slow cases.
constexpr std::chrono::milliseconds kPace = 50ms;
Reply trickled(const Bytes& answer) {
  Reply r;
  for (auto b : answer) r.paced.push_back(Bytes{b});
  r.pace = kPace;
  return r;
}
// Empty chunks for twice the silence bound of the slow cases, then `answer`.
Reply kept_alive(Bytes answer) {
  Reply r{std::move(answer)};
  r.paced.assign(2 * (300ms / kPace), Bytes{0, 0});
  r.pace = kPace;
  return r;
}

Bytes oversized_message() {
  // Chunks adding up to more than the 64 MiB a message may take, never ended.
  Bytes out;
  const std::size_t chunks = (std::size_t{64} << 20) / 0xFFFF + 1;
  out.reserve(chunks * (0xFFFF + 2));
  for (std::size_t i = 0; i < chunks; ++i) {
    out.push_back(0xFF);
    out.push_back(0xFF);
    out.insert(out.end(), 0xFFFF, 0xC0);
  }
  return out;
}

constexpr std::size_t kSmallInts = 3'000'000;
// A row of one list of small integers: one byte each on the wire, a whole Value decoded.
Bytes small_int_row() {
  return testing::joined(testing::record({List(kSmallInts, Value(1))}), testing::success());
}

std::vector<Case> cases() {
  using testing::failure;
  using testing::ignored;
  using testing::joined;
  using testing::record;
  using testing::success;
  using K = BoltError::Kind;
  const std::string opening =
      "connection to {addr} timed out waiting for an answer after 300 ms opening the session";
  const std::string silent = "connection to {addr} timed out waiting for an answer: silent for ";
  const std::string incomplete =
      "connection to {addr} timed out waiting for an answer: a chunk still incomplete 300 ms "
      "after its first byte";
  const Bytes run_success = success({{"fields", List{"v"}}});
  Script failed_run = on(tag::run, {failure("Neo.ClientError.Statement.SyntaxError", "bad")});
  Script refused_hello =
      on(tag::hello, {failure("Neo.ClientError.Security.Unauthorized", "bad credentials")});
  Script hinted;
  hinted.respond = [](const Request& r) -> std::optional<Reply> {
    if (r.tag == tag::hello)
      return Reply{success({{"hints", Dict{{"connection.recv_timeout_seconds", 1}}}})};
    if (r.tag == tag::run) return silence();
    return std::nullopt;
  };
  Script overlong_hint;
  overlong_hint.respond = [](const Request& r) -> std::optional<Reply> {
    if (r.tag == tag::hello)
      return Reply{
          success({{"hints", Dict{{"connection.recv_timeout_seconds", std::int64_t{1} << 62}}}})};
    return std::nullopt;
  };
  Script reset_mid_write;
  reset_mid_write.reset_first_after = 1 << 20;
  Script closed_after_run;
  closed_after_run.respond = [](const Request& r) -> std::optional<Reply> {
    if (r.tag == tag::run && r.nth == 0)
      return Reply{success({{"fields", List{"v"}}}), Reply::Then::Close};
    return std::nullopt;
  };
  // The RECORD's marker and tag, its list of one value, the 32-bit header of the integers.
  const std::size_t row_bytes = 2 + 1 + 5 + kSmallInts;
  return {
      {"FAILURE answering RUN, then the session is reused", failed_run, Call::Query,
       Before::Nothing, kLong, "Neo.ClientError.Statement.SyntaxError: bad", K::Server, 1, 2},
      {"FAILURE after the first rows",
       on(tag::pull,
          {joined(record({1}), failure("Neo.ClientError.Statement.ArithmeticError", "/ by zero"))}),
       Call::Query, Before::Nothing, kLong, "Neo.ClientError.Statement.ArithmeticError: / by zero",
       K::Server, 1},
      {"IGNORED answering RUN", on(tag::run, {ignored()}), Call::Query, Before::Nothing, kLong,
       "unexpected answer to RUN", K::Protocol, 2},
      {"a record answering DISCARD", on(tag::discard, {joined(record({1}), success())}),
       Call::Execute, Before::Nothing, kLong, "a record in answer to DISCARD", K::Protocol, 2},
      {"HTTP instead of a version", version(Bytes{'H', 'T', 'T', 'P'}), Call::Query,
       Before::Nothing, kLong, "connection to {addr} answered with HTTP, not Bolt", K::Connection},
      {"no version agreed", version(Bytes{0, 0, 0, 0}), Call::Query, Before::Nothing, kLong,
       "the server supports none of the offered Bolt versions"},
      {"a version that was not offered", version(Bytes{0, 0, 0, 6}), Call::Query, Before::Nothing,
       kLong, "the server chose Bolt version 6.0, which was not offered"},
      {"a version range instead of one version", version(Bytes{0, 8, 8, 5}), Call::Query,
       Before::Nothing, kLong,
       "the server answered with a range of versions (5.8 down to 5.0), not one version"},
      {"HELLO refused", refused_hello, Call::Query, Before::Nothing, kLong,
       "Neo.ClientError.Security.Unauthorized: bad credentials", K::Server, 0, 0},
      {"ROUTE without a table", on(tag::route, {success()}), Call::Routed, Before::Nothing, kLong,
       "no routing table could be fetched: ROUTE answer without a table", K::Connection},
      {"silent from the accept", version(std::nullopt), Call::Query, Before::Nothing, kShort,
       opening, K::Connection},
      {"silent after the version reply", on(tag::hello, silence()), Call::Query, Before::Nothing,
       kShort, opening, K::Connection},
      {"silent after RUN", on(tag::run, silence()), Call::Query, Before::Nothing, kShort,
       silent + "300 ms", K::Connection},
      {"silent in the middle of a chunk", on(tag::pull, silence(Bytes{0x00, 0x04, 0xB1})),
       Call::Query, Before::Nothing, kShort, silent + "300 ms", K::Connection},
      {"RUN's answer trickled a byte at a time", on(tag::run, trickled(run_success)), Call::Query,
       Before::Nothing, kShort, incomplete, K::Connection},
      {"rows trickled after a prompt first byte",
       on(tag::pull, trickled(joined(record({std::string(20, 'x')}), success()))), Call::Query,
       Before::Nothing, kShort, incomplete, K::Connection},
      {"keep-alives before RUN's answer outlast the silence bound",
       on(tag::run, kept_alive(run_success)), Call::Query, Before::Nothing, kShort, ""},
      {"keep-alives between the answers of RUN and PULL",
       on(tag::pull, kept_alive(joined(record({1}), success()))), Call::Query, Before::Nothing,
       kShort, ""},
      {"the server's hint bounds the silence", hinted, Call::Query, Before::Nothing,
       std::chrono::hours(1), silent + "1 s", K::Connection},
      {"an overlong hint is a long bound, not a deadline already past", overlong_hint, Call::Query,
       Before::Nothing, kLong, ""},
      {"a connection the server closed while idle is replaced",
       {},
       Call::Query,
       Before::PeerCloses,
       kLong,
       "",
       K::Protocol,
       2,
       3},
      {"an idle connection holding bytes nobody asked for is replaced",
       {},
       Call::Query,
       Before::PeerSendsUnasked,
       kLong,
       "",
       K::Protocol,
       2,
       3},
      {"a message over the size limit", on(tag::pull, {oversized_message()}), Call::Query,
       Before::Nothing, kLong, "Bolt message larger than the limit of 67108864 bytes", K::Protocol,
       2},
      {"a row that would take too much memory decoded", on(tag::pull, {small_int_row()}),
       Call::Query, Before::Nothing, kLong,
       "PackStream: the value would take more than " +
           std::to_string((std::size_t{16} << 20) + 16 * row_bytes) +
           " bytes of memory decoded, from " + std::to_string(row_bytes) + " bytes",
       K::Protocol, 2},
      {"a reused connection reset while the statement is written: sent again", reset_mid_write,
       Call::LargeParameter, Before::IdleConnection, kLong, "", K::Protocol, 2, 3},
      {"closed after an answer byte: never sent again", closed_after_run, Call::Query,
       Before::Nothing, kLong, "connection to {addr} closed by the server", K::Connection, 2, 2},
      {"a parameter PackStream cannot carry",
       {},
       Call::WideParameter,
       Before::Nothing,
       kLong,
       "PackStream: a structure holds at most 15 fields, not 16",
       K::Config,
       1,
       1},
  };
}

std::string with_address(std::string text, const std::string& address) {
  if (auto at = text.find("{addr}"); at != std::string::npos) text.replace(at, 6, address);
  return text;
}

std::string why(const BoltResult<QueryResult>& r) {
  return r ? std::string() : r.error().display();
}

TEST(BoltPeer, EachMisbehaviourEndsTheStatementWithItsError) {
  auto rt = *runtime::Runtime::start(2);
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.label);
    ScriptedPeer peer(c.script);
    Settings s;
    s.uri = (c.call == Call::Routed ? "neo4j://" : "bolt://") + peer.address();
    s.user = "neo4j";
    s.password = "secret";
    s.open_timeout = c.timeouts;
    s.answer_timeout = c.timeouts;
    auto client = *Client::create(rt->executor(), s);
    auto query = [&](Dict parameters = {}) {
      return runtime::block_on(*rt, client->query("RETURN $v AS v", std::move(parameters)));
    };
    if (c.before != Before::Nothing) {
      ASSERT_TRUE(query().has_value());
    }
    if (c.before == Before::PeerCloses) peer.close_connections();
    if (c.before == Before::PeerSendsUnasked) peer.send_unasked(testing::success());

    BoltResult<QueryResult> r;
    if (c.call == Call::Execute)
      r = runtime::block_on(*rt, client->execute("CREATE ()", {}));
    else if (c.call == Call::WideParameter)
      r = query({{"v", Structure{0x42, List(16, Value(1))}}});
    else if (c.call == Call::LargeParameter)
      r = query({{"blob", Bytes(32 << 20, 0x2A)}});
    else
      r = query();

    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      ASSERT_EQ(r->rows.size(), 1u);
      EXPECT_EQ(*r->field(r->rows[0], "v"), Value(1));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), with_address(c.error, peer.address()));
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().display().find("secret"), std::string::npos);
    }
    if (c.hellos > 0) {
      auto next = query();
      ASSERT_TRUE(next.has_value()) << next.error().display();
      EXPECT_EQ(peer.count(tag::hello), c.hellos);
      EXPECT_EQ(client->opened_connections(), static_cast<std::size_t>(c.hellos));
    }
    if (c.runs >= 0) {
      EXPECT_EQ(peer.count(tag::run), c.runs);
    }
  }
}

// `message` in chunks of at most `size` bytes, with its end marker.
Bytes chunked(const Bytes& message, std::size_t size) {
  Bytes out;
  for (std::size_t pos = 0; pos < message.size(); pos += size) {
    const std::size_t n = std::min(size, message.size() - pos);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), message.begin() + pos, message.begin() + pos + n);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// `wire` in `pieces` slices of about equal size, `pace` apart.
Reply paced(const Bytes& wire, std::size_t pieces, std::chrono::milliseconds pace) {
  Reply r;
  const std::size_t step = (wire.size() + pieces - 1) / pieces;
  for (std::size_t pos = 0; pos < wire.size(); pos += step)
    r.paced.emplace_back(wire.begin() + pos, wire.begin() + std::min(wire.size(), pos + step));
  r.pace = pace;
  return r;
}

TEST(BoltPeer, TheServersBoundHoldsEachChunkNotAWholeMessage) {
  auto rt = *runtime::Runtime::start(2);
  // The server's hint bounds every wait to 1 s.
  const std::string bounded = "connection to {addr} timed out waiting for an answer: ";
  const std::string row(1000, 'r');
  Bytes body;
  ASSERT_TRUE(encode(Structure{tag::record, {List{row}}}, body));
  const Bytes summary = testing::success();
  const auto then_summary = [&](Bytes wire) { return testing::joined(std::move(wire), summary); };
  // Five chunks, each whole within half a bound, the message over 2.5 bounds.
  const Bytes five_chunks = then_summary(chunked(body, body.size() / 5 + 1));
  // One chunk of the row, a byte each 50 ms: whole only after 50 s.
  Reply trickle;
  for (auto b : then_summary(chunked(body, body.size()))) trickle.paced.push_back(Bytes{b});
  trickle.pace = 50ms;
  // Two chunks with twice the bound between them.
  const Bytes two_chunks = then_summary(chunked(body, body.size() / 2 + 1));
  const std::size_t first_chunk = 2 + body.size() / 2 + 1;
  Reply gap;
  gap.paced = {Bytes(two_chunks.begin(), two_chunks.begin() + first_chunk),
               Bytes(two_chunks.begin() + first_chunk, two_chunks.end())};
  gap.pace = 2s;
  struct Case {
    const char* label;
    Reply pull;
    std::string error;  // empty: the row arrives
  };
  const Case cases[] = {
      {"a message of five chunks sent steadily over 2.5 bounds", paced(five_chunks, 20, 125ms), ""},
      {"one chunk trickled a byte at a time", trickle,
       bounded + "a chunk still incomplete 1 s after its first byte"},
      {"silence between two chunks longer than the bound", gap, bounded + "silent for 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Script script;
    script.respond = [&](const Request& r) -> std::optional<Reply> {
      if (r.tag == tag::hello)
        return Reply{testing::success({{"hints", Dict{{"connection.recv_timeout_seconds", 1}}}})};
      if (r.tag == tag::pull) return c.pull;
      return std::nullopt;
    };
    ScriptedPeer peer(script);
    Settings s;
    s.uri = "bolt://" + peer.address();
    s.answer_timeout = std::chrono::hours(1);
    auto client = *Client::create(rt->executor(), s);
    auto r = runtime::block_on(*rt, client->query("RETURN $v AS v", {}));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << why(r);
      ASSERT_EQ(r->rows.size(), 1u);
      EXPECT_EQ(*r->field(r->rows[0], "v"), Value(row));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), with_address(c.error, peer.address()));
      EXPECT_EQ(r.error().kind, BoltError::Kind::Connection);
    }
  }
}

// The second statement on a connection gets RUN's answer and a first page, then the
// connection is reset before the next PULL goes out. The row is long enough that decoding
// it, once its last bytes came, mostly outlasts the reset's arrival, so that the PULL's
// write is what fails; when the reset comes late the read fails instead. Either way the
// server had the statement: it must not be sent again.
Script reset_after_first_page() {
  Script s;
  s.respond = [](const Request& r) -> std::optional<Reply> {
    if (r.tag != tag::pull || r.nth != 1) return std::nullopt;
    const Bytes row = testing::record({List(kSmallInts / 6, Value(1))});
    Reply reply{
        testing::joined(Bytes(row.end() - 2, row.end()), testing::success({{"has_more", true}})),
        Reply::Then::Reset};
    reply.paced = {Bytes(row.begin(), row.end() - 2)};
    return reply;
  };
  return s;
}

TEST(BoltPeer, AStatementWhoseAnswerBeganIsNeverSentAgain) {
  auto rt = *runtime::Runtime::start(2);
  // Which of the PULL's write and the next read meets the reset is a race: enough rounds
  // that the write does in some.
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ScriptedPeer peer(reset_after_first_page());
    Settings s;
    s.uri = "bolt://" + peer.address();
    s.answer_timeout = s.open_timeout = kLong;
    auto client = *Client::create(rt->executor(), s);
    ASSERT_TRUE(runtime::block_on(*rt, client->query("RETURN 1 AS v", {})).has_value());
    auto r = runtime::block_on(*rt, client->query("RETURN 1 AS v", {}));
    ASSERT_FALSE(r.has_value()) << "the statement went again on a new connection";
    EXPECT_EQ(r.error().kind, BoltError::Kind::Connection);
    EXPECT_TRUE(r.error().message.starts_with("connection to " + peer.address() + " lost while "))
        << r.error().message;
    EXPECT_EQ(peer.count(tag::run), 2);
    EXPECT_EQ(client->opened_connections(), 1u);
  }
}

bool read_mode(const Request& run) {
  const Value* mode = run.fields.size() > 2 ? run.fields[2].find("mode") : nullptr;
  return mode && *mode == Value("r");
}

// A server that refuses writes with `code`, as a follower or a read-only copy does, and
// answers the PULL sent behind the refused RUN as a real server does.
Script refusing_writes(std::string code) {
  auto refused = std::make_shared<std::atomic<bool>>(false);
  Script s;
  s.respond = [=](const Request& r) -> std::optional<Reply> {
    if (r.tag == tag::run && !read_mode(r)) {
      refused->store(true);
      return Reply{testing::failure(code, "not the writer")};
    }
    if (r.tag == tag::pull && refused->exchange(false)) return Reply{testing::ignored()};
    return std::nullopt;
  };
  return s;
}

// ROUTE's answer: a table naming `writers` and `readers` and no router, so that the URI's
// server routes again; `ttl` is left out when absent.
Bytes routing_table(std::vector<std::string> writers, std::vector<std::string> readers,
                    std::optional<Value> ttl = Value(300)) {
  auto role = [](const char* name, const std::vector<std::string>& addresses) {
    return Value(Dict{{"role", name}, {"addresses", List(addresses.begin(), addresses.end())}});
  };
  Dict rt;
  if (ttl) rt.push_back({"ttl", *ttl});
  List servers;
  if (!writers.empty()) servers.push_back(role("WRITE", writers));
  servers.push_back(role("READ", readers));
  rt.push_back({"servers", std::move(servers)});
  return testing::success({{"rt", std::move(rt)}});
}

// A router answering each ROUTE with the table `table` makes for it.
Script routes(std::function<Bytes(const Request&)> table) {
  Script s;
  s.respond = [table = std::move(table)](const Request& r) -> std::optional<Reply> {
    if (r.tag != tag::route) return std::nullopt;
    return Reply{table(r)};
  };
  return s;
}

// A router whose first table names `first` the writer and every later one `next`; `reader`
// reads throughout.
Script router(std::string first, std::string next, std::string reader) {
  return routes(
      [=](const Request& r) { return routing_table({r.nth == 0 ? first : next}, {reader}); });
}

TEST(BoltPeer, AWriterThatNoLongerWritesIsDroppedAndTheWriteRunsOnTheNewOne) {
  auto rt = *runtime::Runtime::start(2);
  for (const std::string code : {"Neo.ClientError.Cluster.NotALeader",
                                 "Neo.ClientError.General.ForbiddenOnReadOnlyDatabase"}) {
    SCOPED_TRACE(code);
    ScriptedPeer old_writer(refusing_writes(code)), new_writer({});
    ScriptedPeer routing(router(old_writer.address(), new_writer.address(), old_writer.address()));
    Settings s;
    s.uri = "neo4j://" + routing.address();
    auto client = *Client::create(rt->executor(), s);

    auto written = runtime::block_on(*rt, client->query("CREATE () RETURN 1 AS v", {}));
    ASSERT_TRUE(written.has_value()) << written.error().display();
    ASSERT_EQ(written->rows.size(), 1u);
    EXPECT_EQ(*written->field(written->rows[0], "v"), Value(1));
    EXPECT_EQ(old_writer.count(tag::run), 1);
    EXPECT_EQ(new_writer.count(tag::run), 1);
    EXPECT_EQ(routing.count(tag::route), 2);
    // The refusing server's session was reset and serves the reads that go there.
    EXPECT_EQ(old_writer.count(tag::reset), 1);
    auto read = runtime::block_on(*rt, client->query("RETURN 1 AS v", {}, AccessMode::Read));
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(old_writer.count(tag::run), 2);
    EXPECT_EQ(old_writer.count(tag::hello), 1);
    // A write goes to the new writer without asking the router again.
    ASSERT_TRUE(runtime::block_on(*rt, client->execute("CREATE ()", {})).has_value());
    EXPECT_EQ(new_writer.count(tag::run), 2);
    EXPECT_EQ(routing.count(tag::route), 2);

    // Without routing there is no other writer to try: the refusal is the answer.
    s.uri = "bolt://" + old_writer.address();
    auto direct = *Client::create(rt->executor(), s);
    auto refused = runtime::block_on(*rt, direct->execute("CREATE ()", {}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), code + ": not the writer");
    EXPECT_EQ(old_writer.count(tag::run), 3);
  }
}

// While the writer moves, the old one refuses every write and the router keeps naming it
// for `kLag` after its first refusal; many writes race over the shared table meanwhile.
TEST(BoltPeer, ConcurrentWritesAllLandWhileTheWriterMoves) {
  static constexpr auto kLag = 300ms;
  constexpr int kWrites = 96;
  auto rt = *runtime::Runtime::start(4);
  struct Move {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> first_refusal;
    bool done() {
      std::lock_guard lock(mutex);
      return first_refusal && std::chrono::steady_clock::now() >= *first_refusal + kLag;
    }
  };
  auto move = std::make_shared<Move>();
  Script refusing = refusing_writes("Neo.ClientError.Cluster.NotALeader");
  refusing.respond = [move, respond = refusing.respond](const Request& r) {
    if (r.tag == tag::run && !read_mode(r)) {
      std::lock_guard lock(move->mutex);
      if (!move->first_refusal) move->first_refusal = std::chrono::steady_clock::now();
    }
    return respond(r);
  };
  ScriptedPeer old_writer(refusing), new_writer({});
  ScriptedPeer routing(routes([&](const Request&) {
    const auto& writer = move->done() ? new_writer : old_writer;
    return routing_table({writer.address()}, {old_writer.address()});
  }));
  Settings s;
  s.uri = "neo4j://" + routing.address();
  auto client = *Client::create(rt->executor(), s);

  std::vector<std::future<BoltResult<QueryResult>>> writes;
  for (int i = 0; i < kWrites; ++i)
    writes.push_back(boost::asio::co_spawn(rt->make_strand(), client->execute("CREATE ()", {}),
                                           boost::asio::use_future));
  int failed = 0;
  for (auto& w : writes) {
    auto r = w.get();
    if (!r) {
      ++failed;
      ADD_FAILURE() << r.error().display();
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(new_writer.count(tag::run), kWrites);
  EXPECT_GE(old_writer.count(tag::run), 1);
}

TEST(BoltPeer, ATableWithoutAWriterServesReadsAndWritesWaitForOne) {
  auto rt = *runtime::Runtime::start(2);
  struct Case {
    const char* label;
    int writerless;  // tables that name no writer before one names the server; -1: all
    std::string error;
  };
  const Case cases[] = {
      {"a writer appears in the fourth table", 3, ""},
      {"no writer within the retry budget", -1,
       "the routing table for database neo4j names no writer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedPeer server({});
    ScriptedPeer routing(routes([&](const Request& r) {
      std::vector<std::string> writers;
      if (c.writerless >= 0 && r.nth >= c.writerless) writers.push_back(server.address());
      return routing_table(writers, {server.address()});
    }));
    Settings s;
    s.uri = "neo4j://" + routing.address();
    RetryPolicy retry;
    retry.max_elapsed = 200ms;
    auto client = *Client::create(rt->executor(), s, retry);

    auto read = runtime::block_on(*rt, client->query("RETURN 1 AS v", {}, AccessMode::Read));
    ASSERT_TRUE(read.has_value()) << why(read);
    EXPECT_EQ(routing.count(tag::route), 1);

    auto written = runtime::block_on(*rt, client->execute("CREATE ()", {}));
    if (c.error.empty()) {
      EXPECT_TRUE(written.has_value()) << why(written);
      EXPECT_EQ(routing.count(tag::route), c.writerless + 1);
      EXPECT_EQ(server.count(tag::run), 2);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().display(), c.error);
      EXPECT_EQ(written.error().kind, BoltError::Kind::Routing);
      // Fetched again after each back-off: 1, 2, 4, ... ms within the 200 ms.
      EXPECT_GE(routing.count(tag::route), 4);
      EXPECT_EQ(server.count(tag::run), 1);
    }
  }
}

TEST(BoltPeer, EveryTimeToLiveServesTheStatementThatFetchedTheTable) {
  auto rt = *runtime::Runtime::start(2);
  struct Case {
    const char* label;
    std::optional<Value> ttl;  // absent: the table has none
    int routes;                // fetched for a write and a read that follows; 0: not checked
  };
  const Case cases[] = {
      {"no time to live", std::nullopt, 2},
      {"zero: expired once it served", Value(0), 2},
      {"one second", Value(1), 0},
      {"five minutes", Value(300), 1},
      {"2^40 s saturates", Value(std::int64_t{1} << 40), 1},
      {"the largest integer saturates", Value(std::numeric_limits<std::int64_t>::max()), 1},
      {"negative: as zero", Value(-5), 2},
      {"not an integer: as zero", Value(300.0), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedPeer server({});
    ScriptedPeer routing(routes([&](const Request&) {
      return routing_table({server.address()}, {server.address()}, c.ttl);
    }));
    Settings s;
    s.uri = "neo4j://" + routing.address();
    auto client = *Client::create(rt->executor(), s);
    auto written = runtime::block_on(*rt, client->execute("CREATE ()", {}));
    EXPECT_TRUE(written.has_value()) << why(written);
    auto read = runtime::block_on(*rt, client->query("RETURN 1 AS v", {}, AccessMode::Read));
    EXPECT_TRUE(read.has_value()) << why(read);
    EXPECT_EQ(server.count(tag::run), 2);
    if (c.routes > 0) {
      EXPECT_EQ(routing.count(tag::route), c.routes);
    }
  }
}

// The socket of this process whose own end is `end`.
int socket_at(const sockaddr_in& end) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        a.sin_port == end.sin_port && a.sin_addr.s_addr == end.sin_addr.s_addr)
      return fd;
  }
  return -1;
}

TEST(BoltPeer, ReleasingAnIdleSessionSaysGoodbyeWithoutEverBlocking) {
  auto rt = *runtime::Runtime::start(2);
  for (const bool peer_reads : {true, false}) {
    SCOPED_TRACE(peer_reads ? "the peer reads" : "the peer stopped reading");
    Script script;
    script.respond = [=](const Request& r) -> std::optional<Reply> {
      if (r.tag != tag::pull || peer_reads) return std::nullopt;
      return Reply{testing::joined(testing::record({1}), testing::success()),
                   Reply::Then::StopReading};
    };
    ScriptedPeer peer(script);
    Settings s;
    s.uri = "bolt://" + peer.address();
    auto client = *Client::create(rt->executor(), s);
    ASSERT_TRUE(runtime::block_on(*rt, client->query("RETURN 1 AS v", {})).has_value());
    const auto ends = peer.clients();
    ASSERT_EQ(ends.size(), 1u);
    const int fd = socket_at(ends[0]);
    ASSERT_GE(fd, 0);
    if (!peer_reads) {
      // What the peer no longer reads fills its receive buffer, then the idle session's send
      // buffer, until the socket takes nothing more.
      const Bytes filler(64 * 1024, 0);
      std::size_t filled = 0;
      for (;;) {
        const auto n = ::send(fd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) break;
        filled += static_cast<std::size_t>(n);
      }
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
      ASSERT_GT(filled, 0u);
    }
    // Dropping the client drops its pool and the idle session in it, on this thread.
    client.reset();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the session's socket is still open";
    if (peer_reads) peer.await_count(tag::goodbye, 1);
  }
}

}  // namespace
}  // namespace kolv::bolt
