# shellcheck shell=sh
# What an ELF file is and needs at run time, read with the readelf of its
# architecture; shared by release.sh and footprint.sh.
#
#   . elf_lib.sh; newest_glibc READELF ELF; needed_libraries READELF ELF
#   library_kind READELF FILE; soname READELF ELF

# The newest GLIBC_ symbol version ELF needs, or nothing when it needs none.
newest_glibc() {
  LC_ALL=C "$1" -V -W "$2" | grep -o 'GLIBC_[0-9.]*' |
    sort -t. -k1,1 -k2,2n -k3,3n -u | tail -n 1
}

# The sonames ELF needs (its NEEDED entries), one a line.
needed_libraries() {
  LC_ALL=C "$1" -d -W "$2" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}

# The soname ELF gives itself, or nothing.
soname() {
  LC_ALL=C "$1" -d -W "$2" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p'
}

# library_kind READELF FILE: what FILE is as a library to link, one line:
# ABI DESCRIPTION, where ABI is armel (32-bit ARM, EABI5, soft float) or
# armhf (hard float) for a shared object or an archive of objects all of
# that ABI, "-" for anything else, and DESCRIPTION says what it is in words.
library_kind() {
  magic=$(head -c 8 "$2" 2>/dev/null | tr -d '\000')
  if [ "$magic" = '!<arch>' ]; then
    set -- "$1" "$2" archive
  elif [ "${magic#"$(printf '\177ELF')"}" != "$magic" ]; then
    set -- "$1" "$2" elf
  else
    echo "- neither an ELF file nor an archive"
    return
  fi
  # Objects carry no float ABI in their header flags; their attributes do.
  LC_ALL=C "$1" -h -d -A -W "$2" 2>/dev/null | awk -v container="$3" '
    /^ELF Header:/ { n++ }
    n && $1 == "Class:" { class[n] = $2 }
    n && $1 == "Type:" { type[n] = $2 }
    n && $1 == "Machine:" { sub(/^ *Machine: */, ""); machine[n] = $0 }
    n && $1 == "Flags:" { flags[n] = $0 }
    n && /Tag_ABI_VFP_args: VFP registers/ { vfp[n] = 1 }
    n && /\(FLAGS_1\).* PIE/ { type[n] = "EXEC" }
    function abi(i) {
      if (class[i] != "ELF32" || machine[i] != "ARM" || flags[i] !~ /Version5 EABI/)
        return "-"
      if (flags[i] ~ /hard-float/) return "armhf"
      if (flags[i] ~ /soft-float/) return "armel"
      return vfp[i] ? "armhf" : "armel"
    }
    function words(a) {
      return a == "armhf" ? "32-bit ARM EABI5 hard-float" : \
             a == "armel" ? "32-bit ARM EABI5 soft-float" : \
             class[1] " " machine[1]
    }
    function what(t) {
      return t == "DYN" ? "shared object" : t == "REL" ? "object" : \
             t == "EXEC" ? "executable" : "ELF file"
    }
    END {
      if (n == 0) { print "- an archive of no ELF objects"; exit }
      a = abi(1)
      if (container == "elf") {
        if (a != "-" && type[1] == "DYN") print a, "a " words(a) " shared object"
        else print "-", (a == "-" ? "an " : "a ") words(a) " " what(type[1])
        exit
      }
      for (i = 2; i <= n; i++)
        if (abi(i) != a || class[i] != class[1] || machine[i] != machine[1]) {
          print "- an archive of objects of more than one kind"; exit
        }
      print a, "an archive of " words(a) " objects"
    }'
}
