// The engine configuration and memory texts that the engine benchmarks share.
#pragma once

#include <string>

#include "kolv/config/config.hpp"

// An engine whose chat and embedding clients talk to `base_url`, with its history in memory.
inline kolv::config::MemoryEngineConfig config_for(const std::string& base_url) {
  kolv::config::MemoryEngineConfig config;
  config.llm.base_url = base_url;
  config.llm.api_key = "k";
  config.llm.model = "chat";
  config.embedding.base_url = base_url;
  config.embedding.api_key = "k";
  config.embedding.model = "embed";
  config.history.db_path = ":memory:";
  return config;
}

inline std::string text_of(int i) {
  return "benchmark memory number " + std::to_string(i) + " about tea";
}
