# wxWidgets base library (no GUI): the target `wxbase` that everything of ours using wx links.
#
#   -DQVSP_WX=utf8    (default) the UTF-8 build that scripts/bootstrap makes from Debian's source
#                     package in QVSP_WX_PREFIX; its libraries carry the flavour "qvsp-utf8"
#                     (libwx_baseu_qvsp_utf8-3.2.so.0), so they cannot be mistaken for Debian's
#   -DQVSP_WX=debian  Debian's own wchar_t build (libwxgtk3.2-dev, /usr/bin/wx-config)
#
# One build is chosen for the whole tree, never a mix: the library is linked by its full path, so
# CMake gives every program and library of the build tree an rpath to it, and `wxbase` is the only
# place wx flags come from. wx-config gives -DwxUSE_GUI=0, which CMake's FindwxWidgets would drop.

set(QVSP_WX utf8 CACHE STRING "wxWidgets build: utf8 (the UTF-8 build of scripts/bootstrap) or debian (Debian's wchar_t build)")
set_property(CACHE QVSP_WX PROPERTY STRINGS utf8 debian)

if(DEFINED ENV{QVSP_WX_PREFIX})
  set(qvsp_wx_default_prefix "$ENV{QVSP_WX_PREFIX}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(qvsp_wx_default_prefix "$ENV{XDG_CACHE_HOME}/qvsp/wx-3.2-utf8")
else()
  set(qvsp_wx_default_prefix "$ENV{HOME}/.cache/qvsp/wx-3.2-utf8")
endif()
set(QVSP_WX_PREFIX "${qvsp_wx_default_prefix}" CACHE PATH
    "Prefix of the UTF-8 wxWidgets build made by scripts/bootstrap (QVSP_WX=utf8)")

if(QVSP_WX STREQUAL "utf8")
  set(QVSP_WX_FLAVOUR qvsp-utf8)
  if(NOT EXISTS "${QVSP_WX_PREFIX}/qvsp-build.stamp" OR NOT EXISTS "${QVSP_WX_PREFIX}/bin/wx-config")
    message(FATAL_ERROR
      "The UTF-8 build of wxWidgets is missing from ${QVSP_WX_PREFIX} (no qvsp-build.stamp).\n"
      "Run scripts/bootstrap to build it (about 2 minutes; with QVSP_WX_PREFIX=<dir> in its "
      "environment for a place other than the default), or pass -DQVSP_WX_PREFIX=<dir> where it "
      "was built, or configure with -DQVSP_WX=debian for Debian's wchar_t build.")
  endif()
  set(WX_CONFIG "${QVSP_WX_PREFIX}/bin/wx-config")
  set(qvsp_wx_config_args --prefix=${QVSP_WX_PREFIX} --flavour=${QVSP_WX_FLAVOUR})
elseif(QVSP_WX STREQUAL "debian")
  set(QVSP_WX_FLAVOUR "")
  find_program(QVSP_WX_DEBIAN_CONFIG wx-config PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  set(WX_CONFIG "${QVSP_WX_DEBIAN_CONFIG}")
  set(qvsp_wx_config_args)
else()
  message(FATAL_ERROR "QVSP_WX must be utf8 or debian, not \"${QVSP_WX}\"")
endif()

execute_process(COMMAND ${WX_CONFIG} ${qvsp_wx_config_args} --cxxflags base
                OUTPUT_VARIABLE WX_CXXFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${WX_CONFIG} ${qvsp_wx_config_args} --libs base
                OUTPUT_VARIABLE qvsp_wx_libflags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(WX_CXXFLAGS UNIX_COMMAND "${WX_CXXFLAGS}")
separate_arguments(qvsp_wx_libflags UNIX_COMMAND "${qvsp_wx_libflags}")

# For the pkg-config file of Debian's build: the flags as wx-config gives them.
set(WX_LIBFLAGS ${qvsp_wx_libflags})

# -L<dir> -l<name> becomes the library's full path (so that the build tree's rpaths find it);
# other flags (-pthread) stay.
set(qvsp_wx_libdirs)
set(WX_LIBS)
set(WX_LIBRARY_FILES)
foreach(flag ${qvsp_wx_libflags})
  if(flag MATCHES "^-L(.+)$")
    list(APPEND qvsp_wx_libdirs "${CMAKE_MATCH_1}")
  endif()
endforeach()
foreach(flag ${qvsp_wx_libflags})
  if(flag MATCHES "^-L")
    continue()
  elseif(flag MATCHES "^-l(.+)$")
    set(name "${CMAKE_MATCH_1}")
    unset(qvsp_wx_lib CACHE)
    if(qvsp_wx_libdirs)
      find_library(qvsp_wx_lib NAMES ${name} PATHS ${qvsp_wx_libdirs} NO_DEFAULT_PATH)
    else()
      find_library(qvsp_wx_lib NAMES ${name})
    endif()
    if(NOT qvsp_wx_lib)
      message(FATAL_ERROR "wx-config names the library ${name}, which is not found")
    endif()
    list(APPEND WX_LIBS "${qvsp_wx_lib}")
    list(APPEND WX_LIBRARY_FILES "${qvsp_wx_lib}")
    unset(qvsp_wx_lib CACHE)
  else()
    list(APPEND WX_LIBS "${flag}")
  endif()
endforeach()

# The headers must be those of the build chosen: its setup.h (in <libdir>/wx/include/<config>,
# beside the common headers in include/wx-3.2*) tells.
set(qvsp_wx_setup)
foreach(flag ${WX_CXXFLAGS})
  if(NOT flag MATCHES "^-I(.+)$")
    continue()
  endif()
  set(dir "${CMAKE_MATCH_1}")
  if(dir MATCHES "/wx/include/[^/]+$" AND EXISTS "${dir}/wx/setup.h")
    set(qvsp_wx_setup "${dir}/wx/setup.h")
    set(WX_SETUP_INCLUDE_DIR "${dir}")
  else()
    set(WX_INCLUDE_DIR "${dir}")
  endif()
endforeach()
if(NOT qvsp_wx_setup)
  message(FATAL_ERROR "wx-config (${WX_CONFIG}) gives no include directory with wx/setup.h")
endif()
file(STRINGS "${qvsp_wx_setup}" qvsp_wx_utf8 REGEX "^#define wxUSE_UNICODE_UTF8 ")
if(QVSP_WX STREQUAL "utf8" AND NOT qvsp_wx_utf8 MATCHES " 1$")
  message(FATAL_ERROR "${qvsp_wx_setup} is not the setup of a UTF-8 build")
elseif(QVSP_WX STREQUAL "debian" AND NOT qvsp_wx_utf8 MATCHES " 0$")
  message(FATAL_ERROR "${qvsp_wx_setup} is not the setup of a wchar_t build")
endif()

# Its include directories count as system headers: wx's own headers are not held to our warning
# flags (a clang build of the UTF-8 headers warns on a GCC-only pragma in wx/string.h).
set(qvsp_wx_includes)
set(qvsp_wx_options)
foreach(flag ${WX_CXXFLAGS})
  if(flag MATCHES "^-I(.+)$")
    list(APPEND qvsp_wx_includes "${CMAKE_MATCH_1}")
  else()
    list(APPEND qvsp_wx_options "${flag}")
  endif()
endforeach()
add_library(wxbase INTERFACE)
target_include_directories(wxbase SYSTEM INTERFACE ${qvsp_wx_includes})
target_compile_options(wxbase INTERFACE ${qvsp_wx_options})
target_link_libraries(wxbase INTERFACE ${WX_LIBS})
message(STATUS "wxWidgets: ${QVSP_WX} build, ${WX_LIBRARY_FILES}")
