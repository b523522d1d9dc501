# shellcheck shell=sh
# What an ELF file is and needs at run time, read with the readelf of its
# architecture, for footprint.sh.
#
#   . elf_lib.sh; newest_glibc READELF ELF; needed_libraries READELF ELF

# The newest GLIBC_ symbol version ELF needs, or nothing when it needs none.
newest_glibc() {
  LC_ALL=C "$1" -V -W "$2" | grep -o 'GLIBC_[0-9.]*' |
    sort -t. -k1,1 -k2,2n -k3,3n -u | tail -n 1
}

# The sonames ELF needs (its NEEDED entries), one a line.
needed_libraries() {
  LC_ALL=C "$1" -d -W "$2" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}
