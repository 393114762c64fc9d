#pragma once
// The wall clock in whole Unix seconds, as the status files and the log
// lines carry it.

/// Unix time in whole seconds, 0 for a clock before 1970.
long long unix_now();

/// The factor in (0, 1] that the environment variable `name` sets to shorten
/// a family of waits in tests; 1 when unset, not a number or out of range
/// (`time_scale::from_env`, the reader the apps use too).
double time_scale_from_env(const char* name);
