// Running the device's scripts for a request.
#ifndef CGI_DEVICE_SCRIPT_H
#define CGI_DEVICE_SCRIPT_H

// Runs `command` through `system` and waits for it, with nothing of the
// request that its shell could run or read: every environment variable
// whose value begins with "() {" (a function definition, which shells
// that import functions from their environment would run) is removed
// first, and the command's standard input is /dev/null, the request body
// staying on standard input for the CGI library. Every other variable
// reaches the command as it is. Returns false, running nothing, when that
// cannot be arranged (no descriptor left, or a variable that cannot be
// removed); the command's own status is not examined.
//
//   Run_Device_Script("sh /usr/sbin/check_sc.sh > /dev/null");
bool Run_Device_Script(const char *command);

#endif
