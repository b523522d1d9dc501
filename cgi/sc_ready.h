// The command handlers of the program.
#ifndef CGI_SC_READY_H
#define CGI_SC_READY_H

// Answers "cgi_SC_ready": runs the SC check script, then writes the whole
// response to `cgiOut`: the no-cache headers, the text/xml content type and
// the document <config><state>N</state></config>, N being the state that
// the device library reports (0 when it reports none).
void Handle_SC_Ready();

#endif
