// The fault library without the project's 64-bit file offsets and time, as a
// program built elsewhere may be: it then calls open, where the project's own
// build calls open64.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
// The same source, compiled a second time: NOLINTNEXTLINE(bugprone-suspicious-include)
#include "faults.cpp"
