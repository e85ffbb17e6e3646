// Memory and event ids: UUID version 7, strictly increasing within the process.
#pragma once

#include "kolv/core/uuid.hpp"

namespace kolv::core {

Uuid new_memory_id();

}  // namespace kolv::core
