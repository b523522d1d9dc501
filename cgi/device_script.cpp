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

// Linux passes no environment string longer than MAX_ARG_STRLEN (32 pages
// of 4 KiB), so any name the web server gave fits. Static: untouched
// pages cost no memory.
char g_name[32 * 4096];

// The first variable whose value is a function definition, or nullptr.
const char *first_function() {
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char *equals = std::strchr(*entry, '=');
    if (equals != nullptr && std::strncmp(equals + 1, kFunctionValue.data(),
                                          kFunctionValue.size()) == 0)
      return *entry;
  }
  return nullptr;
}

bool remove_functions() {
  while (const char *entry = first_function()) {
    const std::size_t length =
        static_cast<std::size_t>(std::strchr(entry, '=') - entry);
    if (length >= sizeof g_name) return false;
    std::memcpy(g_name, entry, length);
    g_name[length] = '\0';
    // It fails for an empty name, which only a hand-made environment has.
    if (::unsetenv(g_name) != 0) return false;
  }
  return true;
}

}  // namespace

bool Run_Device_Script(const char *command) {
  if (!remove_functions()) return false;

  // Standard input, the body's pipe, is set aside for the CGI library's
  // drain, closed to the script; it may be closed already (started by
  // hand). Not fcntl(): 32-bit ARM's is glibc 2.28's, newer than devices'.
  const int body = ::dup(STDIN_FILENO);
  if (body < 0 && errno != EBADF) return false;
  if (body >= 0 && ::ioctl(body, FIOCLEX) != 0) {
    ::close(body);
    return false;
  }
  const int null = ::open("/dev/null", O_RDONLY);
  bool ran = false;
  if (null >= 0) {
    if (null == STDIN_FILENO || ::dup2(null, STDIN_FILENO) == STDIN_FILENO) {
      (void)!std::system(command);
      ran = true;
    }
    if (null != STDIN_FILENO) ::close(null);
  }
  if (body >= 0) {
    (void)::dup2(body, STDIN_FILENO);
    ::close(body);
  } else {
    ::close(STDIN_FILENO);
  }
  return ran;
}
