#include "controller/SystemLog.h"

#include <syslog.h>

namespace halvorn::app {

void SystemLog::write(const std::string& line) { ::syslog(LOG_NOTICE, "Halvorn: %s", line.c_str()); }

}  // namespace halvorn::app
