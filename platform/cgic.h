// Operations the program takes from the CGI library.
//
// The library owns the process entry: its `main` parses the request, makes
// `cgiOut` the response stream and calls the program's `cgiMain` once.
#ifndef PLATFORM_CGIC_H
#define PLATFORM_CGIC_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of the form field readers.
typedef enum cgiFormResultType {
  cgiFormSuccess = 0,  // found, copied whole
  cgiFormTruncated,    // found, cut to fit the buffer
  cgiFormEmpty,        // found, empty value
  cgiFormNotFound,     // no such field in the request
} cgiFormResultType;

// The response stream (standard output of the CGI process).
extern FILE *cgiOut;

// Copies the value of form field `name` into `result`, with every CR and LF
// removed, cut to `max` - 1 bytes and ended by a NUL. Writes nothing when
// `max` < 1; writes the empty string when the field is absent.
//
//   char cmd[128];  cgiFormStringNoNewlines("cmd", cmd, sizeof cmd);
cgiFormResultType cgiFormStringNoNewlines(const char *name, char *result,
                                          int max);

// Writes "Content-type: `mimeType`" and CR LF, then the empty CR LF line
// that ends the header block.
void cgiHeaderContentType(const char *mimeType);

// The program's entry, called once by the library's `main`; its result is
// the process's exit status.
int cgiMain(void);

#ifdef __cplusplus
}
#endif

#endif
