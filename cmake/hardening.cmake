# Hardening of the builds that ship (make build, make install, make deb, make armhf): the flags
# Debian builds its own packages with, as dpkg-buildflags gives them with every hardening feature
# on (DEB_BUILD_MAINT_OPTIONS=hardening=+all) for the target's architecture: _FORTIFY_SOURCE,
# the stack protector, format-string checks and relocations made read-only and bound at start
# (relro, bindnow) on Debian 12, and what a later dpkg adds (stack clash and control-flow
# protection); executables are position-independent (PIE). Only these are taken: optimisation, debug
# information and warnings stay the build type's and the project's.
#
# Off in the sanitizer and fuzzing trees, whose instrumentation they would disturb, and in a
# Debian package build, where debhelper hands the same flags to CMake itself (debian/rules).
# Without dpkg-buildflags (a machine that is not Debian's) the flags it gives on Debian 12 are
# used.
option(DUSKVALE_HARDENING "Build with Debian's hardening flags" ON)

# $<out_compile>, $<out_link>: the hardening flags of dpkg-buildflags for Debian architecture
# `arch`.
function(duskvale_debian_hardening_flags arch out_compile out_link)
  find_program(DUSKVALE_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT DUSKVALE_DPKG_BUILDFLAGS)
    set(${out_compile} -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat
                       -Werror=format-security PARENT_SCOPE)
    set(${out_link} -Wl,-z,relro -Wl,-z,now PARENT_SCOPE)
    message(STATUS "Hardening: dpkg-buildflags not found, Debian 12's flags used")
    return()
  endif()
  set(all "")
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            DEB_HOST_ARCH=${arch} ${DUSKVALE_DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed for ${arch}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(APPEND all ${flags})
  endforeach()
  set(compile "")
  set(link "")
  foreach(flag IN LISTS all)
    if(flag MATCHES "^-Wl,-z,(relro|now)$")
      list(APPEND link ${flag})
    elseif(flag MATCHES "^(-D_FORTIFY_SOURCE=|-fstack-protector|-fstack-clash-protection|-fcf-protection|-mbranch-protection=|-Wformat|-Werror=format-security)")
      list(APPEND compile ${flag})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES compile)
  set(${out_compile} ${compile} PARENT_SCOPE)
  set(${out_link} ${link} PARENT_SCOPE)
endfunction()

if(DUSKVALE_HARDENING AND DUSKVALE_SANITIZE STREQUAL "" AND NOT DUSKVALE_FUZZ)
  # The toolchain file of a cross build names its Debian architecture.
  if(DUSKVALE_DEB_ARCH)
    set(duskvale_arch ${DUSKVALE_DEB_ARCH})
  else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE duskvale_arch
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  duskvale_debian_hardening_flags("${duskvale_arch}" duskvale_hardening_compile
                                  duskvale_hardening_link)
  # _FORTIFY_SOURCE needs the optimiser, and says so in an unoptimised build.
  foreach(flag IN LISTS duskvale_hardening_compile)
    if(flag MATCHES "^-D_FORTIFY_SOURCE=")
      add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
    else()
      add_compile_options(${flag})
    endif()
  endforeach()
  add_link_options(${duskvale_hardening_link})
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  message(STATUS "Hardening (${duskvale_arch}): ${duskvale_hardening_compile} ${duskvale_hardening_link} PIE")
endif()
