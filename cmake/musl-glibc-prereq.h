/* Included first in every file of a musl build with Debian's cross g++:
 * its C++ headers ask __GLIBC_PREREQ, which only glibc defines. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(maj, min) 0
#endif
