#include "kolv/bolt/messages.hpp"

#include <fmt/format.h>

#include "kolv/bolt/chunking.hpp"

namespace kolv::bolt {

void append_message(std::uint8_t t, List fields, Bytes& out) {
  Bytes body;
  encode(Structure{t, std::move(fields)}, body);
  append_chunked(body, out);
}

namespace {
Dict auth(const Credentials& c) {
  return {{"scheme", "basic"}, {"principal", c.user}, {"credentials", c.password}};
}
}  // namespace

void append_hello(Version version, const std::string& user_agent, const Credentials& credentials,
                  const Dict* routing, Bytes& out) {
  Dict extra{{"user_agent", user_agent}};
  if (version < Version{5, 1}) {
    for (auto& e : auth(credentials)) extra.push_back(std::move(e));
  }
  if (routing) extra.push_back({"routing", *routing});
  // From 5.3 the server requires the agent description as a dictionary of its own.
  if (version >= Version{5, 3}) extra.push_back({"bolt_agent", Dict{{"product", user_agent}}});
  append_message(tag::hello, {std::move(extra)}, out);
}

void append_logon(const Credentials& credentials, Bytes& out) {
  append_message(tag::logon, {auth(credentials)}, out);
}

void append_run(const std::string& query, Dict parameters, const std::string& database,
                bool read_mode, Bytes& out) {
  Dict extra;
  if (!database.empty()) extra.push_back({"db", database});
  if (read_mode) extra.push_back({"mode", "r"});
  append_message(tag::run, {query, std::move(parameters), std::move(extra)}, out);
}

void append_pull(std::int64_t n, Bytes& out) {
  append_message(tag::pull, {Dict{{"n", n}, {"qid", -1}}}, out);
}

void append_discard_all(Bytes& out) {
  append_message(tag::discard, {Dict{{"n", -1}, {"qid", -1}}}, out);
}

void append_route(Version version, Dict routing, const std::string& database, Bytes& out) {
  // 4.4 and 5.x carry the database in an extra dictionary.
  Dict extra;
  if (!database.empty()) extra.push_back({"db", database});
  append_message(tag::route, {std::move(routing), List{}, std::move(extra)}, out);
}

BoltResult<Response> read_response(const Bytes& message) {
  auto v = decode(message);
  if (!v) return std::unexpected(BoltError::protocol(v.error()));
  auto* s = v->get<Structure>();
  if (!s) return std::unexpected(BoltError::protocol("Bolt response is not a structure"));
  switch (s->tag) {
    case tag::success:
    case tag::failure:
      if (s->fields.size() != 1 || !s->fields[0].get<Dict>())
        return std::unexpected(BoltError::protocol("Bolt summary without its metadata"));
      break;
    case tag::record:
      if (s->fields.size() != 1 || !s->fields[0].get<List>())
        return std::unexpected(BoltError::protocol("Bolt record without its values"));
      break;
    case tag::ignored:
      return Response{tag::ignored, nullptr};
    default:
      return std::unexpected(
          BoltError::protocol(fmt::format("unexpected Bolt message 0x{:02X}", s->tag)));
  }
  return Response{s->tag, std::move(s->fields[0])};
}

BoltError failure_error(const Value& metadata) {
  auto text = [&](std::string_view key) -> std::string {
    const auto* v = metadata.find(key);
    const auto* s = v ? v->get<std::string>() : nullptr;
    return s ? *s : std::string();
  };
  std::string code = text("code");
  if (code.empty()) code = text("neo4j_code");
  std::string message = text("message");
  if (message.empty()) message = text("description");
  if (code.empty()) code = "Neo.DatabaseError.General.UnknownError";
  return BoltError::server(std::move(code), std::move(message));
}

}  // namespace kolv::bolt
