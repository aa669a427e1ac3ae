# The static libraries of a self-contained build: cordwell::sodium, cordwell::uuid and
# cordwell::seccomp from Debian's own static archives, cordwell::plist built here. Debian ships no static
# libplist: it is built from the Debian source package of the installed libplist-dev, the
# same version and patches as the shared library that the other builds use.
include(ExternalProject)
enable_language(C)

foreach(library sodium uuid seccomp)
  string(TOUPPER ${library} upper)
  find_library(CORDWELL_${upper}_ARCHIVE NAMES lib${library}.a REQUIRED)
  add_library(cordwell_${library}_static INTERFACE)
  target_link_libraries(cordwell_${library}_static INTERFACE ${CORDWELL_${upper}_ARCHIVE})
  target_include_directories(cordwell_${library}_static INTERFACE ${${upper}_INCLUDE_DIRS})
  add_library(cordwell::${library} ALIAS cordwell_${library}_static)
endforeach()

set(CORDWELL_PLIST_SOURCE ${CMAKE_BINARY_DIR}/libplist/source)
set(CORDWELL_PLIST_BUILD ${CMAKE_BINARY_DIR}/libplist/build)
set(CORDWELL_PLIST_LIBRARY ${CORDWELL_PLIST_BUILD}/src/.libs/libplist-2.0.a)
find_program(CORDWELL_MAKE NAMES make gmake REQUIRED)

ExternalProject_Add(libplist_static
  PREFIX ${CMAKE_BINARY_DIR}/libplist
  SOURCE_DIR ${CORDWELL_PLIST_SOURCE}
  BINARY_DIR ${CORDWELL_PLIST_BUILD}
  DOWNLOAD_COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-debian-source libplist-dev ${CORDWELL_PLIST_SOURCE}
  CONFIGURE_COMMAND ${CMAKE_COMMAND} -E env NOCONFIGURE=1 ${CORDWELL_PLIST_SOURCE}/autogen.sh
    COMMAND ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER} "CFLAGS=-O2 -g0"
      ${CORDWELL_PLIST_SOURCE}/configure --quiet --disable-shared --enable-static --with-pic
      --without-cython
  # The C library alone: neither the C++ wrapper nor the tools.
  BUILD_COMMAND ${CORDWELL_MAKE} -s -C libcnary
    COMMAND ${CORDWELL_MAKE} -s -C src libplist-2.0.la
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${CORDWELL_PLIST_LIBRARY}
  LOG_DOWNLOAD ON LOG_CONFIGURE ON LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)

# The headers come from the same source; the directory exists before the download so
# that the imported target may name it.
file(MAKE_DIRECTORY ${CORDWELL_PLIST_SOURCE}/include)
add_library(cordwell_plist_static STATIC IMPORTED GLOBAL)
set_target_properties(cordwell_plist_static PROPERTIES
  IMPORTED_LOCATION ${CORDWELL_PLIST_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${CORDWELL_PLIST_SOURCE}/include
  INTERFACE_LINK_LIBRARIES Threads::Threads)
add_dependencies(cordwell_plist_static libplist_static)
add_library(cordwell::plist ALIAS cordwell_plist_static)
