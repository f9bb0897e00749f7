// The calling thread's stack as text, one frame a line, for failure reports. Symbol names
// come from the executable's dynamic symbol table, so frames of static functions show as
// addresses. Threads: safe from any thread; allocates.
#pragma once

#include <string>

namespace plx::proc {

std::string CurrentStack();

}  // namespace plx::proc
