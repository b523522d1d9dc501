// Process entry of a CGI program built on our CGI library.
#include "cgi_request.h"

#include <unistd.h>
#include <cstdio>

int main() {
  // An unparseable request is served as one without fields.
  (void)cgilib::load_request(STDIN_FILENO);
  cgiOut = stdout;
  const int status = cgiMain();
  cgilib::end_request(STDIN_FILENO);
  return status;
}
