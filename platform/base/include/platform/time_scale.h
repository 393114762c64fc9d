#pragma once
// The factors that shorten a family of long waits in tests
// (VOLKEN_LOOP_TIME_SCALE, VOLKEN_BLE_TIME_SCALE, VOLKEN_HTTP_TIME_SCALE,
// VOLKEN_UPDATE_TIME_SCALE): one reader for the engine and the apps, so
// every family takes the same values.

namespace time_scale {

/// The factor in (0, 1] that the environment variable `name` sets; 1 when
/// unset, empty, not wholly a number, not finite or out of range.
double from_env(const char* name);

}  // namespace time_scale
