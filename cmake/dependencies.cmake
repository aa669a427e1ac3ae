# The libraries every build of Cordwell's code links: the main build and the fuzz build.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)
# The user's service manager is reached through libsystemd's sd-bus, which the binaries
# load when they run (a machine without it still runs them): only its header is built
# against, never the library itself.
find_path(CORDWELL_SD_BUS_INCLUDE systemd/sd-bus.h REQUIRED)
include_directories(SYSTEM ${CORDWELL_SD_BUS_INCLUDE})
