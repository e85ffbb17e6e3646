// Helpers of the vector index tests: running tasks, ids in a chosen order, memory payloads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "kolv/core/json.hpp"
#include "kolv/runtime/runtime.hpp"
#include "kolv/vector/index.hpp"

namespace kolv::vector::testing {

inline runtime::Runtime& test_runtime() {
  static std::shared_ptr<runtime::Runtime> rt = *runtime::Runtime::start(4);
  return *rt;
}

template <class T>
T run(asio::awaitable<T> task) {
  return runtime::block_on(test_runtime(), std::move(task));
}

// Ids whose byte order is the order of `n`: the first and last bytes carry it.
inline Uuid id_n(unsigned n) {
  Uuid id;
  id.bytes[0] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[1] = static_cast<std::uint8_t>(n);
  id.bytes[6] = 0x70;
  id.bytes[8] = 0x80;
  id.bytes[15] = static_cast<std::uint8_t>(n * 37);
  return id;
}

inline Json json(std::string_view text) {
  auto parsed = core::parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Json();
}

// A memory payload as the engine writes it; absent ids are JSON null.
inline Json memory_payload(std::string text, std::optional<std::string> user,
                           std::optional<std::string> agent = std::nullopt,
                           std::optional<std::string> run = std::nullopt,
                           std::optional<Json> metadata = std::nullopt) {
  Json p = Json::object();
  p["text"] = std::move(text);
  p["user_id"] = user ? Json(*user) : Json();
  p["agent_id"] = agent ? Json(*agent) : Json();
  p["run_id"] = run ? Json(*run) : Json();
  p["created_at"] = "2024-01-01T00:00:00Z";
  p["updated_at"] = "2024-01-01T00:00:00Z";
  if (metadata) p["metadata"] = std::move(*metadata);
  return p;
}

inline MemoryFilter scope(std::optional<std::string> user,
                          std::optional<std::string> agent = std::nullopt,
                          std::optional<std::string> run = std::nullopt,
                          std::optional<Json> metadata = std::nullopt) {
  return MemoryFilter{std::move(user), std::move(agent), std::move(run), std::move(metadata)};
}

inline std::string display(const Result<void>& r) {
  return r ? "ok" : r.error().display();
}

}  // namespace kolv::vector::testing
