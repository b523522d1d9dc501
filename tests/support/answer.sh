# shellcheck shell=bash
# The program's answer to cmd=cgi_SC_ready, for the shell tests.
#
#   . answer.sh; body_for STATE; answer STATE

# The body: the XML document, without a line end.
body_for() {
  printf '<?xml version="1.0" encoding="UTF-8"?><config><state>%s</state></config>' "$1"
}

# The whole answer as the program writes it: three header lines, the blank
# line, the body.
answer() {
  printf 'Pragma: no-cache\r\nCache-Control: no-cache\r\nContent-type: text/xml\r\n\r\n%s' \
    "$(body_for "$1")"
}
