"""The device release of sc_ready.cgi and its helper module
(./scripts/release.sh --help says what it takes).

A module a concern, in the order a run takes them:

    inputs     the table of what a run is given: device-file keys, variables
    plan       what to build, from the arguments, device files and variables
    elf        what a file is: ELF headers and sections, archives, ld scripts
    libraries  the libraries given, checked against their triple's ABI
    folders    RELEASE_WORK, RELEASE_DIST, the staging folder, the swap
    debian     the C library: Debian's cross packages, through a cache
    build      configure, build and install, in an environment of its own
    gather     the facts of the built release, read off the build and machine
    facts      those facts, typed
    render     MANIFEST and the bill of materials, from the facts
    package    tarballs and checksums
    runner     the one way commands are run, and the run's log
    cli        the command line and the phases
"""
