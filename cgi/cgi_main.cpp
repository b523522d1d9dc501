// Entry of the web interface's CGI program: dispatch on the field "cmd".
#include "cgic.h"
#include "device_lib.h"
#include "sc_ready.h"

#include <cstring>

// Owned by the program, used only by the libraries of the process.
int USB_LES_STATUS = 0;

int cgiMain() {
  char cmd[128];
  std::memset(cmd, 0, sizeof cmd);
  (void)cgiFormStringNoNewlines("cmd", cmd, sizeof cmd);

  if (std::strcmp(cmd, "cgi_SC_ready") == 0) Handle_SC_Ready();
  return 0;
}
