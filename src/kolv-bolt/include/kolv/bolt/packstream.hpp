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
  Storage data;

  // Defined below, once Entry is complete: each may destroy a Storage holding a Dict.
  Value();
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
  // Mutable access, so that a decoded value can be moved out rather than copied.
  template <class T>
  T* get() {
    return std::get_if<T>(&data);
  }
  // The value under `key` when this is a dictionary holding it.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&);
};

struct Entry {
  std::string key;
  Value value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

inline Value::Value() : data(nullptr) {}
inline Value::Value(std::nullptr_t) : data(nullptr) {}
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
inline bool operator==(const Value& a, const Value& b) {
  return a.data == b.data;
}

// Appends the shortest PackStream form of `value` to `out`. Fails, leaving `out` partly
// written, on what the format cannot carry: a structure of more than 15 fields, a text,
// byte array, list or dictionary of 2^32 items or more.
std::expected<void, std::string> encode(const Value& value, Bytes& out);

// What the decoder accepts from outside input.
struct DecodeLimits {
  std::size_t max_depth = 64;  // nested lists, dictionaries and structures
  // Memory the decoded value may take, counted as each container is sized: `base_bytes`
  // plus `bytes_per_input_byte` for each input byte. A byte on the wire can stand for a
  // whole Value in memory, so without a bound a message of small integers costs dozens of
  // times its size.
  std::size_t base_bytes = std::size_t{16} << 20;
  std::size_t bytes_per_input_byte = 16;
};

// Decodes exactly one value spanning all of `input`. Fails on truncated input, a length
// that exceeds the bytes left, excess nesting, an unknown marker, trailing bytes or a
// value that would outgrow the memory bound.
std::expected<Value, std::string> decode(std::span<const std::uint8_t> input,
                                         DecodeLimits limits = {});

}  // namespace kolv::bolt
