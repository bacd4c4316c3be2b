// The bounded LRU of path-validation results, with hit and miss counters
// (bounded_lru.h). It only remembers what a validation found out about a set
// of certificates; its users decide what may be kept (see revocation.cpp).
// The lock is held only to look an entry up or to put one in, never over a
// validation.
#pragma once

#include "platform/openssl/bounded_lru.h"

namespace quelor::platform::ossl {

template <class Value>
using PathCache = BoundedLru<Value>;

}  // namespace quelor::platform::ossl
