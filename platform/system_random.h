#pragma once
// Random bytes from the kernel's cryptographic generator. Asked directly rather than
// through libcrypto: a session that needs only a seed or a nonce then leaves libcrypto
// uninitialised, which spares every station the megabytes its start-up touches.
#include <span>

#include "platform/bytes.h"

namespace isp {

// Fills `out`; false when the generator could not give every byte.
bool systemRandom(std::span<Byte> out);

}  // namespace isp
