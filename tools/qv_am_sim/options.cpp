// Options of the daemon beyond the command socket. Each feature adds its flags here.

#include <string>

bool sim_parse_option(int /*argc*/, char** /*argv*/, int& /*i*/) { return false; }

void sim_start_options() {}
