// A fixture running the scripted OpenAI-compatible peer beside a runtime, and readings of
// rerank results and captured events for whole-value comparison.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kolv/http/testing/harness.hpp"
#include "kolv/http/testing/openai_peer.hpp"
#include "kolv/reranker/client.hpp"
#include "kolv/telemetry/testing/capture.hpp"
#include "support.hpp"

namespace kolv::reranker::test {

// A result as text, new score and original score.
struct Row {
  std::string text;
  float score = 0.0f;
  float original = 0.0f;
  // Defaulted equality compares the floats exactly, and the stream operator lets gtest print
  // differing rows.
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.text << ", " << r.score << ", " << r.original << "}";
  }
};

inline std::vector<Row> rows(const std::vector<RerankResult>& results) {
  std::vector<Row> out;
  // Keeps result order and drops id and metadata, so whole-vector comparisons check order, text
  // and both scores.
  for (const auto& r : results) out.push_back({r.text, r.score, r.original_score});
  return out;
}

// `documents(texts)` with the given vector scores instead of 0.1, 0.2, ...
inline std::vector<RerankDocument> documents(const std::vector<std::string>& texts,
                                             const std::vector<float>& scores) {
  auto docs = documents(texts);
  // at() throws when fewer scores than texts are given; extra scores are ignored.
  for (std::size_t i = 0; i < docs.size(); ++i) docs[i].score = scores.at(i);
  return docs;
}

using FieldList = std::vector<std::pair<std::string, telemetry::FieldValue>>;

inline FieldList fields_of(const telemetry::EventRecord& event) {
  FieldList out;
  // Names and values in event order, so a comparison also checks the order of fields.
  for (const auto& f : event.fields) out.emplace_back(f.name, f.value);
  return out;
}

inline std::vector<telemetry::EventRecord> warnings(const telemetry::CapturingSubscriber& sub) {
  std::vector<telemetry::EventRecord> out;
  for (auto& e : sub.events())
    if (e.level == telemetry::Level::Warn) out.push_back(e);
  return out;
}

class PeerTest : public ::testing::Test {
 protected:
  // One peer per suite; SetUp resets it so scripts and recorded requests never carry over between
  // tests.
  static void SetUpTestSuite() { peer_ = new http::testing::OpenAiPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { peer_->reset(); }

  Result<std::vector<RerankResult>> rerank(RerankerClient& reranker, std::string query,
                                           const std::vector<RerankDocument>& docs,
                                           std::size_t top_n) {
    // Takes any RerankerClient and blocks the test thread until the rerank ends on its own strand.
    return runtime::block_on(*rt_, reranker.rerank(std::move(query), docs, top_n));
  }

  // Static, so every test of a suite shares the pointer set in SetUpTestSuite.
  static inline http::testing::OpenAiPeer* peer_ = nullptr;
  http::testing::CleanNetworkEnv env_;
  std::shared_ptr<runtime::Runtime> rt_ = http::testing::start_runtime();
};

}  // namespace kolv::reranker::test
