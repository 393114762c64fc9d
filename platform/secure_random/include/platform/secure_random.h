#pragma once
// Random bytes for secrets (PKCE verifiers, nonces), taken from the kernel's
// cryptographically secure generator. Stands in for the Security framework's
// SecRandomCopyBytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace secure_random {

/// Fills every byte of `out`. Returns false when the generator fails; `out`
/// is then unusable (it may be partly filled). Blocks only until the kernel's
/// pool is initialised at boot.
bool fill(std::span<std::uint8_t> out);

/// A source of random bytes with the contract of `fill`; callers that need a
/// failing or fixed generator in tests take one of these.
using Source = std::function<bool(std::span<std::uint8_t>)>;

/// `fill` as a Source.
Source system_source();

}  // namespace secure_random
