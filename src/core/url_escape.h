// URL escaping shared by every HTTP caller. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace plx::core {

// Form encoding of one query component: unreserved bytes (letters, digits, "-", "_",
// ".", "~") stay, a blank becomes "+", every other byte is %XX with upper-case hex.
void AppendQueryEscaped(std::string& out, std::string_view s);

// Escaping of a URL path: keeps "/", unreserved bytes and the sub-delimiters
// "!$&'()*+,;=:@"; every other byte is %XX with upper-case hex.
void AppendPathEscaped(std::string& out, std::string_view s);

}  // namespace plx::core
