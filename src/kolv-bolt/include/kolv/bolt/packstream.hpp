// PackStream v1: the value model of Bolt messages, its encoder and a bounded decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kolv::bolt {

struct Value;
struct Entry;
using Bytes = std::vector<std::uint8_t>;
using List = std::vector<Value>;
// Keys in the order they were written or received.
using Dict = std::vector<Entry>;

struct Structure {
  std::uint8_t tag = 0;
  List fields;
  friend bool operator==(const Structure&, const Structure&) = default;
};

struct Value {
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, Bytes, std::string, List,
                               Dict, Structure>;
  Storage data = nullptr;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data(b) {}
  Value(int i) : data(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : data(i) {}
  Value(double d) : data(d) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(Bytes b) : data(std::move(b)) {}
  Value(List l) : data(std::move(l)) {}
  Value(Dict d) : data(std::move(d)) {}
  Value(Structure s) : data(std::move(s)) {}

  template <class T>
  const T* get() const {
    return std::get_if<T>(&data);
  }
  // The value under `key` when this is a dictionary holding it.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;
};

struct Entry {
  std::string key;
  Value value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Appends the shortest PackStream form of `value` to `out`.
void encode(const Value& value, Bytes& out);

// What the decoder accepts from outside input.
struct DecodeLimits {
  std::size_t max_depth = 64;  // nested lists, dictionaries and structures
};

// Decodes exactly one value spanning all of `input`. Fails on truncated input, a length
// that exceeds the bytes left, excess nesting, an unknown marker or trailing bytes.
std::expected<Value, std::string> decode(std::span<const std::uint8_t> input,
                                         DecodeLimits limits = {});

}  // namespace kolv::bolt
