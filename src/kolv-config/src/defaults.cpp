#include "kolv/config/config.hpp"

namespace kolv::config {

std::string default_llm_provider() {
  return "openai";
}
std::string default_embedding_provider() {
  return "openai";
}
std::string default_vector_provider() {
  return "flat";
}
std::string default_graph_provider() {
  return "flat";
}
std::string default_collection() {
  return "kolv_memories";
}
std::string default_history_path() {
  return "kolv_history.db";
}
std::string default_service_name() {
  return "kolv";
}
std::string default_otlp_endpoint() {
  return "http://localhost:4317";
}
std::string default_openai_base_url() {
  return "https://api.openai.com/v1";
}

}  // namespace kolv::config
