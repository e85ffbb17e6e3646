/*
 * Encodes a Value tree into PackStream bytes and decodes bytes back into a Value. Encoder is a
 * visitor over Value::data that appends each kind's marker, size header and payload, recursing
 * into lists, dictionaries and structures and stopping at the first value the format cannot hold.
 * Decoder walks a span with a single read position, dispatching on each marker byte, and limits
 * both the nesting depth and the memory its allocations may take, measured against the input size.
 * decode also requires the top value to use up the whole input.
 */
#include "kolv/bolt/packstream.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>

namespace kolv::bolt {

// A linear scan of the entries: with duplicate keys the first one wins, and a value that is not a
// dictionary finds nothing.
const Value* Value::find(std::string_view key) const {
  const auto* dict = get<Dict>();
  if (!dict) return nullptr;
  for (const auto& e : *dict)
    if (e.key == key) return &e.value;
  return nullptr;
}

namespace {

template <class U>
void put_be(Bytes& out, U v) {
  // Most significant byte first: for a uint16 the shift runs 8 then 0. Callers cast signed values
  // to unsigned, so negatives go out in two's complement.
  for (int shift = (sizeof(U) - 1) * 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The marker of a sized kind: the tiny form when `size` < 16, else the 8-, 16- or 32-bit
// width. Bytes have no tiny form (tiny == 0). False when `size` needs more than 32 bits.
bool put_header(Bytes& out, std::uint8_t tiny, std::uint8_t wide8, std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) return false;
  // For example, a 5-byte text gets the single marker 0x85, a 20-byte text gets 0xD0 then 0x14,
  // and a 300-item list gets 0xD5 then 0x01 0x2C.
  if (tiny != 0 && size < 16) {
    out.push_back(static_cast<std::uint8_t>(tiny | size));
  } else if (size <= 0xFF) {
    out.push_back(wide8);
    out.push_back(static_cast<std::uint8_t>(size));
  } else if (size <= 0xFFFF) {
    out.push_back(wide8 + 1);
    put_be(out, static_cast<std::uint16_t>(size));
  } else {
    out.push_back(wide8 + 2);
    put_be(out, static_cast<std::uint32_t>(size));
  }
  return true;
}

void put_int(Bytes& out, std::int64_t i) {
  // Picks the narrowest form: -16 to 127 fit in the marker byte itself (-1 is written as 0xFF),
  // while 200 needs 0xC9 then 0x00 0xC8.
  if (i >= -16 && i <= 127) {
    out.push_back(static_cast<std::uint8_t>(i));
  } else if (i >= std::numeric_limits<std::int8_t>::min() && i < -16) {
    out.push_back(0xC8);
    out.push_back(static_cast<std::uint8_t>(i));
  } else if (i >= std::numeric_limits<std::int16_t>::min() &&
             i <= std::numeric_limits<std::int16_t>::max()) {
    out.push_back(0xC9);
    put_be(out, static_cast<std::uint16_t>(i));
  } else if (i >= std::numeric_limits<std::int32_t>::min() &&
             i <= std::numeric_limits<std::int32_t>::max()) {
    out.push_back(0xCA);
    put_be(out, static_cast<std::uint32_t>(i));
  } else {
    out.push_back(0xCB);
    put_be(out, static_cast<std::uint64_t>(i));
  }
}

// Holds a reference to the output, so bytes written before an error stay in it.
struct Encoder {
  Bytes& out;
  using Result = std::expected<void, std::string>;

  static std::unexpected<std::string> too_long(const char* kind, std::size_t size) {
    return std::unexpected(
        fmt::format("PackStream: a {} of {} items is longer than the format allows", kind, size));
  }
  Result operator()(std::nullptr_t) {
    out.push_back(0xC0);
    return {};
  }
  Result operator()(bool b) {
    out.push_back(b ? 0xC3 : 0xC2);
    return {};
  }
  Result operator()(std::int64_t i) {
    put_int(out, i);
    return {};
  }
  Result operator()(double d) {
    out.push_back(0xC1);
    // The double's bit pattern is written big-endian after its marker.
    put_be(out, std::bit_cast<std::uint64_t>(d));
    return {};
  }
  Result operator()(const Bytes& b) {
    if (!put_header(out, 0, 0xCC, b.size())) return too_long("byte array", b.size());
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
  Result operator()(const std::string& s) {
    if (!put_header(out, 0x80, 0xD0, s.size())) return too_long("text", s.size());
    out.insert(out.end(), s.begin(), s.end());
    return {};
  }
  Result operator()(const List& l) {
    if (!put_header(out, 0x90, 0xD4, l.size())) return too_long("list", l.size());
    for (const auto& v : l)
      if (auto ok = std::visit(*this, v.data); !ok) return ok;
    return {};
  }
  Result operator()(const Dict& d) {
    if (!put_header(out, 0xA0, 0xD8, d.size())) return too_long("dictionary", d.size());
    for (const auto& e : d) {
      // Keys go through the text overload, so an oversized key fails just like any other text.
      if (auto ok = (*this)(e.key); !ok) return ok;
      if (auto ok = std::visit(*this, e.value.data); !ok) return ok;
    }
    return {};
  }
  Result operator()(const Structure& s) {
    // The field count shares the marker byte: there is no wider form.
    if (s.fields.size() > 15)
      return std::unexpected(
          fmt::format("PackStream: a structure holds at most 15 fields, not {}", s.fields.size()));
    // The count sits in the low nibble, e.g. three fields give 0xB3, followed by the tag byte.
    out.push_back(static_cast<std::uint8_t>(0xB0 | s.fields.size()));
    out.push_back(s.tag);
    for (const auto& v : s.fields)
      if (auto ok = std::visit(*this, v.data); !ok) return ok;
    return {};
  }
};

class Decoder {
 public:
  // The bound is fixed at construction: with base_bytes 1024 and bytes_per_input_byte 8, a
  // 100-byte input may allocate at most 1824 bytes.
  Decoder(std::span<const std::uint8_t> in, DecodeLimits limits)
      : in_(in),
        limits_(limits),
        bound_(limits.base_bytes + limits.bytes_per_input_byte * in.size()) {}

  std::expected<Value, std::string> value(std::size_t depth) {
    if (pos_ >= in_.size()) return truncated();
    const std::uint8_t m = in_[pos_++];
    // Tiny integers: the marker byte is read as a signed 8-bit value, so 0x7F is 127, 0xF0 is -16
    // and 0xFF is -1.
    if (m <= 0x7F || m >= 0xF0)
      return Value(static_cast<std::int64_t>(static_cast<std::int8_t>(m)));
    // High nibbles 8 to B carry their size in the low nibble, e.g. 0x93 is a list of three items.
    switch (m >> 4) {
      case 0x8:
        return string(m & 0x0F);
      case 0x9:
        return list(m & 0x0F, depth);
      case 0xA:
        return dict(m & 0x0F, depth);
      case 0xB:
        return structure(m & 0x0F, depth);
      default:
        break;
    }
    // Markers not listed here, including the whole 0xE0 row, are rejected.
    switch (m) {
      case 0xC0:
        return Value(nullptr);
      case 0xC2:
        return Value(false);
      case 0xC3:
        return Value(true);
      case 0xC1: {
        auto bits = be<std::uint64_t>();
        if (!bits) return std::unexpected(bits.error());
        return Value(std::bit_cast<double>(*bits));
      }
      case 0xC8:
        return signed_int<std::uint8_t, std::int8_t>();
      case 0xC9:
        return signed_int<std::uint16_t, std::int16_t>();
      case 0xCA:
        return signed_int<std::uint32_t, std::int32_t>();
      case 0xCB:
        return signed_int<std::uint64_t, std::int64_t>();
      case 0xCC:
      case 0xCD:
      case 0xCE: {
        auto n = size(m - 0xCC);
        if (!n) return std::unexpected(n.error());
        // The length is checked against the bytes left before charging and copying, so a forged
        // length fails without allocating.
        if (*n > in_.size() - pos_) return oversized(*n);
        if (auto ok = charge(*n); !ok) return std::unexpected(ok.error());
        Bytes b(in_.begin() + pos_, in_.begin() + pos_ + *n);
        pos_ += *n;
        return Value(std::move(b));
      }
      case 0xD0:
      case 0xD1:
      case 0xD2: {
        auto n = size(m - 0xD0);
        if (!n) return std::unexpected(n.error());
        return string(*n);
      }
      case 0xD4:
      case 0xD5:
      case 0xD6: {
        auto n = size(m - 0xD4);
        if (!n) return std::unexpected(n.error());
        return list(*n, depth);
      }
      case 0xD8:
      case 0xD9:
      case 0xDA: {
        auto n = size(m - 0xD8);
        if (!n) return std::unexpected(n.error());
        return dict(*n, depth);
      }
      default:
        return std::unexpected(fmt::format("PackStream: unknown marker 0x{:02X}", m));
    }
  }

  bool at_end() const { return pos_ == in_.size(); }

 private:
  static std::unexpected<std::string> truncated() {
    return std::unexpected(std::string("PackStream: truncated input"));
  }
  std::unexpected<std::string> oversized(std::size_t n) const {
    return std::unexpected(
        fmt::format("PackStream: length {} exceeds the {} bytes left", n, in_.size() - pos_));
  }

  template <class U>
  std::expected<U, std::string> be() {
    // pos_ never exceeds in_.size(), so this difference cannot wrap.
    if (in_.size() - pos_ < sizeof(U)) return truncated();
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | in_[pos_++]);
    return v;
  }

  template <class U, class S>
  std::expected<Value, std::string> signed_int() {
    auto v = be<U>();
    if (!v) return std::unexpected(v.error());
    // Casting through S sign-extends, so 0xC8 0xEF yields -17.
    return Value(static_cast<std::int64_t>(static_cast<S>(*v)));
  }

  // Width 0, 1, 2: an 8-, 16- or 32-bit unsigned size.
  std::expected<std::size_t, std::string> size(int width) {
    if (width == 0) return be<std::uint8_t>();
    if (width == 1) return be<std::uint16_t>();
    return be<std::uint32_t>();
  }

  std::expected<Value, std::string> string(std::size_t n) {
    if (n > in_.size() - pos_) return oversized(n);
    if (auto ok = charge(n); !ok) return std::unexpected(ok.error());
    std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return Value(std::move(s));
  }

  // Counts `bytes` against the memory bound before they are allocated.
  std::expected<void, std::string> charge(std::size_t bytes) {
    // Compares against the room left instead of adding to charged_, so a huge request cannot wrap
    // the sum, and charged_ never exceeds bound_.
    if (bytes > bound_ - charged_)
      return std::unexpected(fmt::format(
          "PackStream: the value would take more than {} bytes of memory decoded, from {} bytes",
          bound_, in_.size()));
    charged_ += bytes;
    return {};
  }

  std::expected<void, std::string> enter(std::size_t depth, std::size_t items,
                                         std::size_t item_size) {
    // The top value is at depth 0 and a container's items are at depth + 1: with max_depth 1 a
    // top-level list may hold scalars, but a list nested inside it fails here.
    if (depth + 1 > limits_.max_depth)
      return std::unexpected(
          fmt::format("PackStream: nesting deeper than {} levels", limits_.max_depth));
    // Every item takes at least one byte: a larger count cannot be genuine, and reserving
    // for it would let the peer pick our allocation size.
    if (items > in_.size() - pos_) return oversized(items);
    // Charges the container's element storage ahead of the reserve; the payloads of texts and byte
    // arrays inside it are charged separately as they are read.
    return charge(items * item_size);
  }

  std::expected<Value, std::string> list(std::size_t n, std::size_t depth) {
    if (auto ok = enter(depth, n, sizeof(Value)); !ok) return std::unexpected(ok.error());
    List l;
    l.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto v = value(depth + 1);
      // The first failing item ends the read, and the partial list is discarded.
      if (!v) return v;
      l.push_back(std::move(*v));
    }
    return Value(std::move(l));
  }

  std::expected<Value, std::string> dict(std::size_t n, std::size_t depth) {
    if (auto ok = enter(depth, n, sizeof(Entry)); !ok) return std::unexpected(ok.error());
    Dict d;
    d.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // A key is decoded at depth + 1 like any value and only then rejected if it is not a text.
      auto k = value(depth + 1);
      if (!k) return k;
      auto* key = k->get<std::string>();
      if (!key) return std::unexpected(std::string("PackStream: dictionary key is not a string"));
      auto v = value(depth + 1);
      if (!v) return v;
      d.push_back({std::move(*key), std::move(*v)});
    }
    return Value(std::move(d));
  }

  // Structures of any tag are kept as tag and fields: what the server sends inside rows
  // (nodes, paths, temporal values) is carried along without being interpreted.
  std::expected<Value, std::string> structure(std::size_t n, std::size_t depth) {
    // The tag byte is read before the limits are checked, so a structure marker at the very end of
    // the input reports truncation.
    if (pos_ >= in_.size()) return truncated();
    Structure s;
    s.tag = in_[pos_++];
    if (auto ok = enter(depth, n, sizeof(Value)); !ok) return std::unexpected(ok.error());
    s.fields.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto v = value(depth + 1);
      if (!v) return v;
      s.fields.push_back(std::move(*v));
    }
    return Value(std::move(s));
  }

  std::span<const std::uint8_t> in_;
  DecodeLimits limits_;
  const std::size_t bound_;  // memory the decoded value may take
  std::size_t charged_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<void, std::string> encode(const Value& value, Bytes& out) {
  return std::visit(Encoder{out}, value.data);
}

std::expected<Value, std::string> decode(std::span<const std::uint8_t> input, DecodeLimits limits) {
  Decoder d(input, limits);
  auto v = d.value(0);
  // A valid value followed by leftover bytes fails the whole decode.
  if (v && !d.at_end()) return std::unexpected(std::string("PackStream: trailing bytes"));
  return v;
}

}  // namespace kolv::bolt
