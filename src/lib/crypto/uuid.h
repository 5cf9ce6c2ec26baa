#pragma once

#include <cstdint>
#include <span>

#include "lib/base/error.h"
#include "lib/base/uuid.h"

namespace crypto {

// Fills `out` from the process's cryptographically secure random source.
base::Result<void> RandomBytes(std::span<std::uint8_t> out);

// A random version-4 UUID (RFC 4122 variant): 122 bits from RandomBytes.
base::Result<base::Uuid> NewUuidV4();

}  // namespace crypto
