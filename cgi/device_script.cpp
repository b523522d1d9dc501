// Device scripts run by the program: a web server hands the program every
// request header as an environment variable and the request body as
// standard input, and neither may reach the script's shell.
#include "device_script.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Bash before its 2014 fixes, still /bin/sh on some devices, runs what
// follows a function definition in any variable's value.
constexpr std::string_view kFunctionValue = "() {";
// What servers make of a client's "Proxy:" header, and what many HTTP
// clients take as their proxy (httpoxy, 2016).
constexpr std::string_view kProxyName = "HTTP_PROXY";

bool withheld(const char *entry) {
  const char *equals = std::strchr(entry, '=');
  if (equals == nullptr) return false;
  return std::string_view(entry, static_cast<std::size_t>(equals - entry)) ==
             kProxyName ||
         std::strncmp(equals + 1, kFunctionValue.data(),
                      kFunctionValue.size()) == 0;
}

// One pass over the process's own environment, the kept entries moved up
// in order and the array ended after them. Sound: the array is the
// process's to change (the kernel's copy on the stack, or the C library's
// block from setenv), every pointer left in it is one it held, and no
// string is freed or moved; setenv and unsetenv find its end by its null
// entry, as they do after an unsetenv.
void withhold_from_environment() {
  if (environ == nullptr) return;
  char **kept = environ;
  for (char **entry = environ; *entry != nullptr; ++entry)
    if (!withheld(*entry)) *kept++ = *entry;
  *kept = nullptr;
}

}  // namespace

bool Run_Device_Script(const char *command) {
  withhold_from_environment();

  // Standard input, the body's pipe, is set aside for the CGI library's
  // drain, closed to the script; it may be closed already (started by
  // hand). Not fcntl(): 32-bit ARM's is glibc 2.28's, newer than devices'.
  const int body = ::dup(STDIN_FILENO);
  if (body < 0 && errno != EBADF) return false;
  if (body >= 0 && ::ioctl(body, FIOCLEX) != 0) {
    ::close(body);
    return false;
  }
  // Close-on-exec: only its copy on standard input reaches the script.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  bool ran = false;
  if (null >= 0) {
    // With standard input closed, /dev/null took its number.
    const bool in_place = null == STDIN_FILENO;
    if (in_place ? ::ioctl(null, FIONCLEX) == 0
                 : ::dup2(null, STDIN_FILENO) == STDIN_FILENO) {
      (void)!std::system(command);
      ran = true;
    }
    if (!in_place) ::close(null);
  }
  if (body >= 0) {
    (void)::dup2(body, STDIN_FILENO);
    ::close(body);
  } else {
    ::close(STDIN_FILENO);
  }
  return ran;
}
