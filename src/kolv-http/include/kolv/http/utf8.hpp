// Reading received bytes as text for error messages and logs.
#pragma once

#include <string>
#include <string_view>

namespace kolv::http {

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kolv::http
