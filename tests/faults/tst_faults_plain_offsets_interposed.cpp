// The fault library's test without the project's 64-bit file offsets and
// time: its own open() call binds to open rather than to open64.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
// The same source, compiled a second time: NOLINTNEXTLINE(bugprone-suspicious-include)
#include "tst_faults_interposed.cpp"
