// Span and event fields of the engine operations, built only while recording is on.
#pragma once

#include <optional>
#include <string>

#include "kolv/telemetry/trace.hpp"

namespace kolv::store {

template <class Make>
telemetry::Fields fields_when_recording(Make&& make) {
  return telemetry::enabled() ? make() : telemetry::Fields{};
}

inline telemetry::Field optional_id_field(std::string name, const std::optional<std::string>& id) {
  return {std::move(name), telemetry::debug_optional(id)};
}

}  // namespace kolv::store
