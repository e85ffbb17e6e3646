/*
 * Builds Bolt request messages into one chunked byte batch through Outbox, and turns a decoded
 * response message back into a tagged Response or a server error. Each request method of Outbox
 * assembles its field list and hands it to add, which encodes, chunks and counts it. read_response
 * and failure_error serve the reading side, the latter working on a FAILURE body's metadata.
 */
#include "messages.hpp"

#include <fmt/format.h>

#include "chunking.hpp"

namespace kolv::bolt {

void Outbox::add(std::uint8_t t, List fields) {
  // After the first encoding failure every later request is dropped, so error_ keeps the first
  // reason.
  if (error_) return;
  Bytes body;
  // The body is a local buffer, so a structure that fails halfway through encoding leaves no
  // partial bytes in bytes_.
  if (auto ok = encode(Structure{t, std::move(fields)}, body); !ok) {
    error_ = ok.error();
    return;
  }
  append_chunked(body, bytes_);
  // GOODBYE gets no summary, so it is left out of the count of answers the caller must read.
  if (t != tag::goodbye) ++answers_;
}

namespace {
Dict auth(const Credentials& c) {
  return {{"scheme", "basic"}, {"principal", c.user}, {"credentials", c.password}};
}
}  // namespace

void Outbox::hello(Version version, const std::string& user_agent, const Credentials& credentials,
                   const Dict* routing) {
  Dict extra{{"user_agent", user_agent}};
  // Before 5.1 the scheme, principal and credentials entries are appended to HELLO's own
  // dictionary; from 5.1 on they are sent in LOGON instead.
  if (version < Version{5, 1}) {
    for (auto& e : auth(credentials)) extra.push_back(std::move(e));
  }
  if (routing) extra.push_back({"routing", *routing});
  // From 5.3 the server requires the agent description as a dictionary of its own.
  if (version >= Version{5, 3}) extra.push_back({"bolt_agent", Dict{{"product", user_agent}}});
  add(tag::hello, {std::move(extra)});
}

void Outbox::logon(const Credentials& credentials) {
  add(tag::logon, {auth(credentials)});
}

void Outbox::run(const std::string& query, Dict parameters, const std::string& database,
                 bool read_mode) {
  Dict extra;
  if (!database.empty()) extra.push_back({"db", database});
  if (read_mode) extra.push_back({"mode", "r"});
  add(tag::run, {query, std::move(parameters), std::move(extra)});
}

void Outbox::pull(std::int64_t n) {
  add(tag::pull, {Dict{{"n", n}, {"qid", -1}}});
}

void Outbox::discard_all() {
  add(tag::discard, {Dict{{"n", -1}, {"qid", -1}}});
}

void Outbox::route(Dict routing, const std::string& database) {
  // 4.4 and 5.x carry the database in an extra dictionary.
  Dict extra;
  if (!database.empty()) extra.push_back({"db", database});
  add(tag::route, {std::move(routing), List{}, std::move(extra)});
}

void Outbox::reset() {
  add(tag::reset, {});
}

void Outbox::goodbye() {
  add(tag::goodbye, {});
}

BoltResult<Response> read_response(const Bytes& message) {
  auto v = decode(message);
  if (!v) return std::unexpected(BoltError::protocol(v.error()));
  auto* s = v->get<Structure>();  // mutable: the body is moved out, not copied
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
    // IGNORED is accepted whatever its fields and carries a null body.
    case tag::ignored:
      return Response{tag::ignored, nullptr};
    default:
      return std::unexpected(
          BoltError::protocol(fmt::format("unexpected Bolt message 0x{:02X}", s->tag)));
  }
  // Reached only for SUCCESS, FAILURE and RECORD, each checked above to hold exactly one field of
  // the expected kind.
  return Response{s->tag, std::move(s->fields[0])};
}

BoltError failure_error(const Value& metadata) {
  auto text = [&](std::string_view key) -> std::string {
    const auto* v = metadata.find(key);
    const auto* s = v ? v->get<std::string>() : nullptr;
    return s ? *s : std::string();
  };
  // Missing or non-text entries read as empty, so the code falls back to neo4j_code and the
  // message to description, and a code that is still empty becomes the generic unknown-error code.
  std::string code = text("code");
  if (code.empty()) code = text("neo4j_code");
  std::string message = text("message");
  if (message.empty()) message = text("description");
  if (code.empty()) code = "Neo.DatabaseError.General.UnknownError";
  return BoltError::server(std::move(code), std::move(message));
}

}  // namespace kolv::bolt
