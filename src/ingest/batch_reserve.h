// ReserveMore: room for `more` elements on top of what a batch holds, growing the
// capacity geometrically. Decoders append several datagrams or messages to one batch;
// reserving each exact total would copy the whole batch on every append.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace plx::ingest {

template <class T>
void ReserveMore(std::vector<T>& v, size_t more) {
  const size_t need = v.size() + more;
  if (need > v.capacity()) v.reserve(std::max(need, 2 * v.capacity()));
}

}  // namespace plx::ingest
