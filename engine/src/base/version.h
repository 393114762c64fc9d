#pragma once

namespace engine {
/// The engine's version, as status.json reports it.
const char* version();
}  // namespace engine
