#!/bin/sh
# Reads a built program with readelf and fails on anything the device's
# build must have and hasn't: the exported symbols, the run-time libraries,
# the hardening. Usage: check_executable.sh READELF PROGRAM [musl]
# (musl: built against musl, which has no _FORTIFY_SOURCE, and nothing of
# glibc's in it)
set -u
# Tool output is parsed below.
export LC_ALL=C
readelf=$1
program=$2
libc=${3:-glibc}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

dynsyms=$("$readelf" --dyn-syms -W "$program")
symbols=$("$readelf" --syms -W "$program")
dynamic=$("$readelf" -d -W "$program")
headers=$("$readelf" -h -l -W "$program")

# cgiMain for the CGI library, USB_LES_STATUS (4 bytes) for the device
# library: defined here, global and unmangled in the dynamic symbol table.
echo "$dynsyms" | grep -Eq ' FUNC +GLOBAL +DEFAULT +[0-9]+ cgiMain$' ||
  fail "cgiMain is not exported"
echo "$dynsyms" | grep -Eq ' 4 OBJECT +GLOBAL +DEFAULT +[0-9]+ USB_LES_STATUS$' ||
  fail "USB_LES_STATUS is not exported as a 4-byte object"

# Nothing else of the program's own: its helpers stay out of the libraries'
# reach. (A versioned name is a library's object copied in, as stdout may be.)
defined=$(echo "$dynsyms" |
  awk '$1 ~ /^[0-9]+:$/ && ($4 == "FUNC" || $4 == "OBJECT") && $7 != "UND" &&
       $8 !~ /@/ { print $8 }' |
  sort | paste -sd ' ')
# musl's start files give _init and _fini default visibility.
[ "$libc" = musl ] && defined=$(echo " $defined " | sed 's/ _fini / /; s/ _init / /; s/^ //; s/ $//')
[ "$defined" = "USB_LES_STATUS cgiMain" ] ||
  fail "exports more than cgiMain and USB_LES_STATUS: $defined"

# The whole helper module is in the program, though the command calls none
# of it.
for helper in Get_Volume_Count Lookup_Share Translate_Share_Path \
    Is_Reserved_Folder Scsi_To_Disk_Name Html_Escape Space_To_Nbsp \
    Cut_Line_End Escape_Shell_String Count_Process_By_Name Get_Random_Number; do
  echo "$symbols" | grep -Eq " FUNC +GLOBAL +[A-Z]+ +[0-9]+ $helper\$" ||
    fail "helper $helper is not in the program"
done

# libc and the device library, nothing else.
needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in $needed; do
  case $libc:$lib in
    glibc:libc.so.*|*:libdevice_standin.so|musl:libc.so) ;;
    glibc:ld-linux*) ;;
    *) fail "needs $lib" ;;
  esac
done

# An empty RUNPATH entry is the current directory, whatever it is.
runpath=$(echo "$dynamic" | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]/\1/p')
if [ -n "$runpath" ]; then
  case ":$runpath:" in
    *::*) fail "library search path holds an empty entry: '$runpath'" ;;
  esac
fi

echo "$headers" | grep -q 'Type: *DYN' || fail "not position independent"
echo "$dynamic" | grep -q 'FLAGS_1.*PIE' || fail "not linked as PIE"
echo "$headers" | grep -q 'GNU_RELRO' || fail "no RELRO segment"
echo "$dynamic" | grep -Eq 'BIND_NOW|FLAGS_1.* NOW' || fail "no immediate binding"
echo "$dynsyms" | grep -q '__stack_chk_fail' || fail "no stack protector"
if [ "$libc" = musl ]; then
  echo "$headers" | grep -q 'program interpreter: /lib/ld-musl-' ||
    fail "does not ask for musl's loader"
  echo "$dynsyms" | grep -q 'GLIBC_' && fail "takes glibc's versioned symbols"
else
  # A fortified call of libc; __stack_chk_fail is the stack protector's.
  echo "$dynsyms" | grep -v '__stack_chk_fail' | grep -Eq ' __[a-z]+_chk(@|$)' ||
    fail "not built with _FORTIFY_SOURCE"
fi

if [ "$failures" -ne 0 ]; then
  echo "$program: $failures check(s) failed"
  exit 1
fi
echo "$program: exports, libraries and hardening as required"
