/*
 * Packs a payload into a compact tagged byte buffer and unpacks it again, keeping the "metadata"
 * member apart as a live Json. Writer emits a tag byte for each value, followed by varints, raw
 * bytes or nested values, recursing through arrays and objects. Reader walks the same layout in
 * the same order. The buffer holds no length of its own, so Reader relies on it being one that
 * Writer produced.
 */
#include "stored_payload.hpp"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kolv::vector::detail {

namespace {

enum Tag : std::uint8_t {
  kNull,
  kFalse,
  kTrue,
  kUnsigned,
  kNegative,  // a signed integer, zig-zag coded
  kDouble,
  kString,
  kArray,
  kObject,
  kBinary,
  kBinaryWithSubtype,
  kDiscarded,
};

class Writer {
 public:
  void byte(std::uint8_t b) { out_.push_back(b); }
  // Each byte carries seven bits, lowest bits first, with the high bit set on every byte but the
  // last. For example, 300 is written as 0xAC 0x02.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void text(const std::string& s) {
    varint(s.size());
    bytes(s.data(), s.size());
  }

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
        return byte(kNull);
      case Json::value_t::boolean:
        return byte(v.get<bool>() ? kTrue : kFalse);
      case Json::value_t::number_unsigned:
        byte(kUnsigned);
        return varint(v.get<std::uint64_t>());
      case Json::value_t::number_integer: {
        const auto i = v.get<std::int64_t>();
        byte(kNegative);
        // Zig-zag coding keeps small magnitudes short whatever their sign: 0, -1, 1 and -2 become
        // 0, 1, 2 and 3. Every signed integer takes this path, positive ones included.
        return varint((static_cast<std::uint64_t>(i) << 1) ^ static_cast<std::uint64_t>(i >> 63));
      }
      case Json::value_t::number_float: {
        const double d = v.get<double>();
        byte(kDouble);
        // The double's bytes are copied in host byte order.
        return bytes(&d, sizeof d);
      }
      case Json::value_t::string:
        byte(kString);
        return text(v.get_ref<const std::string&>());
      case Json::value_t::array:
        byte(kArray);
        varint(v.size());
        for (const Json& e : v) value(e);
        return;
      case Json::value_t::object:
        byte(kObject);
        varint(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) {
          text(it.key());
          value(it.value());
        }
        return;
      case Json::value_t::binary: {
        const auto& bin = v.get_binary();
        byte(bin.has_subtype() ? kBinaryWithSubtype : kBinary);
        if (bin.has_subtype()) varint(bin.subtype());
        varint(bin.size());
        return bytes(bin.data(), bin.size());
      }
      case Json::value_t::discarded:
        return byte(kDiscarded);
    }
  }

  std::unique_ptr<std::uint8_t[]> finish() {
    // The buffer is sized exactly to the written bytes, and the copy overwrites every one of them.
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>(out_.size());
    std::memcpy(out.get(), out_.data(), out_.size());
    return out;
  }

 private:
  std::vector<std::uint8_t> out_;
};

class Reader {
 public:
  explicit Reader(const std::uint8_t* p) : p_(p) {}

  std::uint8_t byte() { return *p_++; }
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t b = *p_++;
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) return v;
    }
  }
  std::string text() {
    const std::size_t n = varint();
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

  Json value() {
    switch (byte()) {
      case kNull:
        return Json();
      case kFalse:
        return Json(false);
      case kTrue:
        return Json(true);
      case kUnsigned:
        return Json(varint());
      case kNegative: {
        const std::uint64_t z = varint();
        // This undoes the zig-zag. ~(z & 1) + 1 is all ones for odd z, so z = 3 gives 1 ^ -1 = -2.
        return Json(static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1)));
      }
      case kDouble: {
        double d;
        std::memcpy(&d, p_, sizeof d);
        p_ += sizeof d;
        return Json(d);
      }
      case kString:
        return Json(text());
      case kArray: {
        Json out = Json::array();
        for (std::size_t n = varint(); n > 0; --n) out.push_back(value());
        return out;
      }
      case kObject: {
        Json out = Json::object();
        for (std::size_t n = varint(); n > 0; --n) {
          std::string key = text();
          out.emplace(std::move(key), value());
        }
        return out;
      }
      case kBinary:
      case kBinaryWithSubtype: {
        // p_[-1] is the tag byte that byte() has just consumed.
        const bool with_subtype = p_[-1] == kBinaryWithSubtype;
        const std::uint64_t subtype = with_subtype ? varint() : 0;
        const std::size_t n = varint();
        std::vector<std::uint8_t> data(p_, p_ + n);
        p_ += n;
        return with_subtype ? Json::binary(std::move(data), subtype)
                            : Json::binary(std::move(data));
      }
      // kDiscarded and any unknown tag both give a discarded value.
      default:
        return Json(Json::value_t::discarded);
    }
  }

 private:
  const std::uint8_t* p_;
};

}  // namespace

// The flag byte comes first, so materialize knows whether to put metadata back. A payload that is
// not an object is packed whole with the flag 0. metadata_ is moved out before packing, so it
// stays a Json and is never encoded.
StoredPayload::StoredPayload(Json payload) {
  Writer w;
  auto meta = payload.is_object() ? payload.find("metadata") : payload.end();
  const bool has_metadata = payload.is_object() && meta != payload.end();
  w.byte(has_metadata ? 1 : 0);
  if (has_metadata) {
    metadata_ = std::move(*meta);
    payload.erase(meta);
  }
  w.value(payload);
  packed_ = w.finish();
}

Json StoredPayload::materialize() const {
  // A default-made StoredPayload has no buffer and reads back as null.
  if (!packed_) return Json();
  Reader r(packed_.get());
  const bool has_metadata = r.byte() != 0;
  Json out = r.value();
  if (has_metadata) out.emplace("metadata", metadata_);
  return out;
}

}  // namespace kolv::vector::detail
