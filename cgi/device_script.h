// Running the device's scripts for a request.
#ifndef CGI_DEVICE_SCRIPT_H
#define CGI_DEVICE_SCRIPT_H

// Runs `command` through `system` and waits for it, with nothing of the
// request that its shell could run, read, or send elsewhere: every
// environment variable whose value begins with "() {" (a function
// definition, which shells that import functions from their environment
// would run) and HTTP_PROXY (a client's "Proxy:" header, which HTTP
// clients would take as their proxy) are removed from the process's
// environment first, in one pass; the command's standard input is
// /dev/null, the request body staying on standard input for the CGI
// library, and no descriptor of the program's own reaches it beyond 0, 1
// and 2. Every other variable reaches the command as it is. Standard input
// is left as it was found (closed, if it was). Returns false, running
// nothing, when no descriptor is left for that; the command's own status
// is not examined.
//
//   Run_Device_Script("sh /usr/sbin/check_sc.sh > /dev/null");
bool Run_Device_Script(const char *command);

#endif
