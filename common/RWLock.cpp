#include "common/RWLock.h"

void ReportBreakpoint() {
  static const char kLine[] = "ERROR: breakpoint encountered\n";
  real_fwrite(kLine, 1, sizeof kLine - 1, stderr);
}
