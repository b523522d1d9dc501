/* Yardstick for the benchmarks, not part of the product: the least a C
 * program can do to answer "cgi_SC_ready" with the same bytes, through
 * plain stdio. Built with SKIP_SCRIPT it answers without running the SC
 * check script. GET requests only: enough for the request kinds measured. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int LIB_Get_IPC_int(int group, int item, int *value);
int USB_LES_STATUS = 0;

int main(void) {
  const char *query = getenv("QUERY_STRING");
  const char *cmd = query ? strstr(query, "cmd=") : NULL;
  if (cmd == NULL || strncmp(cmd + 4, "cgi_SC_ready", 12) != 0 ||
      (cmd[16] != '\0' && cmd[16] != '&'))
    return 0;

  int state = 0;
  fputs(
      "Pragma: no-cache\r\nCache-Control: no-cache\r\n"
      "Content-type: text/xml\r\n\r\n"
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config>",
      stdout);
#ifndef SKIP_SCRIPT
  if (system("sh /usr/sbin/check_sc.sh > /dev/null")) {
  }
#endif
  LIB_Get_IPC_int(13, 1, &state);
  printf("<state>%d</state></config>", state);
  return 0;
}
