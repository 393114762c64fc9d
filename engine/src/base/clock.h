#pragma once
// The wall clock in whole Unix seconds, as the status files and the log
// lines carry it.

/// Unix time in whole seconds, 0 for a clock before 1970.
long long unix_now();
