# The hardening flags Debian builds its packages with, taken from
# dpkg-buildflags with every hardening feature on: stack protector
# (-fstack-protector-strong), -D_FORTIFY_SOURCE=2, format string checks,
# RELRO and BIND_NOW (-Wl,-z,relro -Wl,-z,now); PIE is on through
# POSITION_INDEPENDENT_CODE rather than left to the compiler's default.
#
# Only the hardening and format flags are taken: the optimisation and debug
# flags (-g -O2) stay the build type's, and the file prefix map is left out
# so that the tree's paths stay in the debug information of a developer
# build.
#
# The sanitizer and fuzz builds stay without these flags: they find memory
# faults with their own checks, and _FORTIFY_SOURCE's checked calls would
# stop some first (an overflow of a buffer of known size ends in glibc's
# bare "buffer overflow detected" abort instead of AddressSanitizer's report
# of where it happened). _FORTIFY_SOURCE does nothing without optimisation,
# so a Debug build goes without too.
include_guard(GLOBAL)

if(QUELOR_SANITIZE OR QUELOR_TSAN OR QUELOR_BUILD_FUZZ OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(quelor_hardening_default OFF)
else()
  set(quelor_hardening_default ON)
endif()
option(QUELOR_HARDENING "Build with Debian's hardening flags (dpkg-buildflags hardening=+all)"
       ${quelor_hardening_default})
if(NOT QUELOR_HARDENING)
  return()
endif()
if(QUELOR_SANITIZE OR QUELOR_TSAN OR QUELOR_BUILD_FUZZ)
  message(FATAL_ERROR "QUELOR_HARDENING cannot be combined with the sanitizer or fuzz builds")
endif()

find_program(DPKG_BUILDFLAGS_EXECUTABLE dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS_EXECUTABLE)
  message(FATAL_ERROR "QUELOR_HARDENING needs dpkg-buildflags (Debian package dpkg-dev; scripts/install-deps "
                      "installs it), or configure with -DQUELOR_HARDENING=OFF")
endif()

# Runs dpkg-buildflags --get FLAG; the result as a CMake list in OUT.
function(quelor_dpkg_buildflags flag out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env
            "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
            "DEB_${flag}_MAINT_STRIP=-g -O2"
            ${DPKG_BUILDFLAGS_EXECUTABLE} --get ${flag}
    OUTPUT_VARIABLE value
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(value UNIX_COMMAND "${value}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

quelor_dpkg_buildflags(CPPFLAGS quelor_cppflags)
quelor_dpkg_buildflags(CFLAGS quelor_cflags)
quelor_dpkg_buildflags(CXXFLAGS quelor_cxxflags)
quelor_dpkg_buildflags(LDFLAGS quelor_ldflags)

add_compile_options(${quelor_cppflags}
                    "$<$<COMPILE_LANGUAGE:C>:${quelor_cflags}>"
                    "$<$<COMPILE_LANGUAGE:CXX>:${quelor_cxxflags}>")
add_link_options(${quelor_ldflags})

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

list(JOIN quelor_cppflags " " cpp)
list(JOIN quelor_cxxflags " " cxx)
list(JOIN quelor_ldflags " " ld)
message(STATUS "Hardening: ${cpp} ${cxx}; link: ${ld}; PIE")
