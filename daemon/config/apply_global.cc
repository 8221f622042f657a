// Hands the Global settings of a successful reading to the running daemon.
#include "daemon/config/reader.h"
#include "daemon/log/log.h"

namespace tarvex {

// Copies the settings of a finished reading to where the running daemon keeps them: the pid file
// path first, then the log files and threshold, then field by field into globals. Either pointer
// may be null, and then just its part is skipped. The copy names every field it hands over, so a
// setting added later needs a line of its own here to take effect.
void apply_global_settings(const GlobalSettings& settings, RunningGlobals* globals,
                           std::string* pid_file_path) {
  // Paths keep their "/" on this system, so nothing is rewritten in them.
  if (settings.pidfile && pid_file_path) *pid_file_path = *settings.pidfile;
  // Called even when the setting is absent, whereas an absent pidfile leaves *pid_file_path as it
  // was.
  log_set_main_file(settings.logfile.value_or(""));
  log_set_user_file(settings.userlog.value_or(""));
  log_set_threshold(settings.loglevel);
  // The log settings are already in force here, so a caller without globals still gets them.
  if (!globals) return;
  globals->bind_address = settings.bind_address;
  globals->bind_port = settings.bind_port;
  globals->bind_more = settings.bind_more;
  globals->control_address = settings.control_address;
  globals->control_port = settings.control_port;
  globals->loglevel = settings.loglevel;
  globals->maxusers = settings.maxusers;
  globals->timeout = settings.timeout;
  globals->controllogin = settings.controllogin;
  globals->control_digest = settings.control_digest;
  globals->rsa_key = settings.rsa_key;
  globals->control_ranges = settings.control_ranges;
  globals->control_names = settings.control_names;
  globals->initordinal = settings.initordinal;
  globals->rereadfailure = settings.rereadfailure;

  globals->keepmappers = settings.keepmappers;
  globals->fintimeout = settings.fintimeout;
  globals->keepalive = settings.keepalive;
  globals->parkidle = settings.parkidle;
  globals->proxy_ranges = settings.proxy_ranges;
  globals->controlproxy_ranges = settings.controlproxy_ranges;
  globals->ipv6 = settings.ipv6;
}

}  // namespace tarvex
