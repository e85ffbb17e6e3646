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
  Storage data;  // null

  // Defined below, once Entry is complete: clang instantiates the storage's constructors
  // where they are written, and a Dict needs its element type whole.
  Value() = default;
  Value(std::nullptr_t);
  Value(bool b);
  Value(int i);
  Value(std::int64_t i);
  Value(double d);
  Value(const char* s);
  Value(std::string s);
  Value(Bytes b);
  Value(List l);
  Value(Dict d);
  Value(Structure s);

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

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data(b) {}
inline Value::Value(int i) : data(static_cast<std::int64_t>(i)) {}
inline Value::Value(std::int64_t i) : data(i) {}
inline Value::Value(double d) : data(d) {}
inline Value::Value(const char* s) : data(std::string(s)) {}
inline Value::Value(std::string s) : data(std::move(s)) {}
inline Value::Value(Bytes b) : data(std::move(b)) {}
inline Value::Value(List l) : data(std::move(l)) {}
inline Value::Value(Dict d) : data(std::move(d)) {}
inline Value::Value(Structure s) : data(std::move(s)) {}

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
