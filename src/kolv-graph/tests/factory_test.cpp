// Graph-store selection: the exact provider words and the Neo4j settings checked in order.
#include <gtest/gtest.h>

#include "kolv/graph/flat.hpp"
#include "kolv/graph/store.hpp"
#include "kolv/runtime/runtime.hpp"

namespace kolv::graph {
namespace {

TEST(CreateGraphStore, ProviderWordsAndRequiredSettings) {
  struct Case {
    std::string provider;
    std::optional<std::string> url, user, password;
    std::string error;  // empty: a FlatGraph
  };
  // Provider words are matched case-sensitively; for neo4j the URL, username and password are
  // checked for presence in that order, so the first missing one is the one named.
  const Case cases[] = {
      {"flat", {}, {}, {}, ""},
      {"flat", "bolt://127.0.0.1:1", "u", "p", ""},
      {"Flat", {}, {}, {}, "Configuration error: unknown graph provider: Flat"},
      {"Neo4j", {}, {}, {}, "Configuration error: unknown graph provider: Neo4j"},
      {"", {}, {}, {}, "Configuration error: unknown graph provider: "},
      {"neo4j", {}, {}, {}, "Configuration error: neo4j_url is required"},
      {"neo4j", "bolt://x", {}, "p", "Configuration error: neo4j_username is required"},
      {"neo4j", "bolt://x", "u", {}, "Configuration error: neo4j_password is required"},
      // Present but empty settings reach the client, which judges them.
      {"neo4j", "", "", "",
       "Graph store error: Neo4j connection error: invalid URI: expected scheme://host[:port]"},
      {"neo4j", "bolt://127.0.0.1:1", "u", "p",
       "Graph store error: constraint creation error: cannot connect to 127.0.0.1:1: Connection "
       "refused"},
  };
  // One single-threaded runtime serves every case in the table.
  auto rt = *runtime::Runtime::start(1);
  for (const auto& c : cases) {
    config::GraphConfig config;
    config.provider = c.provider;
    config.neo4j_url = c.url;
    config.neo4j_username = c.user;
    config.neo4j_password = c.password;
    // create_graph_store is a task, run here to its end so its result can be checked.
    auto store = runtime::block_on(*rt, create_graph_store(config, rt->executor()));
    if (c.error.empty()) {
      ASSERT_TRUE(store) << store.error().display();
      // The flat provider ignores any Neo4j settings; the cast checks the concrete type behind the
      // returned pointer.
      EXPECT_NE(dynamic_cast<FlatGraph*>(store->get()), nullptr);
    } else {
      ASSERT_FALSE(store) << c.provider;
      EXPECT_EQ(store.error().display(), c.error);
    }
  }
}

TEST(CreateGraphStore, KuzuNeedsAFeatureThisBuildLacks) {
  auto rt = *runtime::Runtime::start(1);
  // Whether or not a database path is set, kuzu fails the same way, as a configuration error.
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(), std::optional<std::string>("/tmp/k")}) {
    config::GraphConfig config;
    config.provider = "kuzu";
    config.kuzu_db_path = path;
    auto store = runtime::block_on(*rt, create_graph_store(config, rt->executor()));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), ErrorKind::Config);
    // Only parts of the detail are checked: that it names kuzu and contains "not include".
    EXPECT_NE(store.error().detail().find("kuzu"), std::string::npos);
    EXPECT_NE(store.error().detail().find("not include"), std::string::npos);
  }
}

}  // namespace
}  // namespace kolv::graph
