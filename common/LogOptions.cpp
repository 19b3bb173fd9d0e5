#include "common/LogOptions.h"

const LogOptions& CurrentLogOptions() {
  static const LogOptions defaults;
  return defaults;
}
