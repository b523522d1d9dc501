"""The device release of sc_ready.cgi and its helper module
(./scripts/release.sh --help says what it takes).

A module a concern, in the order a run takes them:

    inputs     the table of what a run is given: device-file keys, variables
    plan       what to build, from the arguments, device files and variables
    trust      the one rule for every path written or trusted, and the walk
               from / by descriptor that applies it
    tools      the tools' environment, and each target's tools by absolute path
    elf        what a file is: ELF headers and sections, archives, ld scripts
    libraries  the libraries given, read once and checked against their ABI
    folders    RELEASE_WORK and RELEASE_DIST, and what a release folder holds
    locks      the locks that keep runs apart
    swap       the staging folder, its record, the exchange
    cache      a suite's lists and packages, held to what was asked
    versions   Debian's order of versions
    debian     the C library: Debian's cross packages, through the cache
    build      configure, build and install, in the run's environment
    gather     the facts of the built release, read off the build and machine
    facts      those facts, typed
    render     MANIFEST and the bill of materials, from the facts
    package    tarballs and checksums
    runner     the one way commands are run, and the run's log
    cli        the command line and the phases
"""
