// Status codes as text: the standard reason phrases and the "404 Not Found" form.
#pragma once

#include <string>
#include <string_view>

namespace kolv::http {

// The standard reason phrase of a status code ("Not Found"), empty when there is none.
std::string_view reason_phrase(unsigned status);

// The three-digit code, a blank and the reason phrase ("404 Not Found"); codes without a
// standard phrase read "<code> Unknown Status Code".
std::string status_text(unsigned status);

}  // namespace kolv::http
