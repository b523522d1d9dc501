// The SC-ready report: the state of the SC check, as the web page polls it.
#include "sc_ready.h"

#include "cgic.h"
#include "device_lib.h"
#include "device_script.h"

#include <cstdio>

namespace {

// IPC store key of the SC check state.
constexpr int kIpcGroupSc = 13;
constexpr int kIpcItemState = 1;

template <std::size_t N>
void write_literal(const char (&text)[N]) {
  std::fwrite(text, 1, N - 1, cgiOut);
}

}  // namespace

void Handle_SC_Ready() {
  int state = 0;

  write_literal("Pragma: no-cache\r\nCache-Control: no-cache\r\n");
  cgiHeaderContentType("text/xml");
  write_literal("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  write_literal("<config>");

  // The script refreshes the state in the IPC store; its output would land
  // in the response, so it goes to /dev/null. Whether it ran is of no use
  // here: the state tells what it found.
  (void)Run_Device_Script("sh /usr/sbin/check_sc.sh > /dev/null");
  (void)LIB_Get_IPC_int(kIpcGroupSc, kIpcItemState, &state);

  std::fprintf(cgiOut, "<state>%d</state>", state);
  write_literal("</config>");
}
