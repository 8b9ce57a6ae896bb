# Install rules and the Debian package of the plug-in and its tools.
#
# Layout under the install prefix (the package uses /usr):
#   lib/<multiarch>/lua/5.3/qvsp.so        the module, where lua5.3's default package.cpath looks
#                                          (lib/lua/5.3 for /usr/local; chosen by the install)
#   lib/<multiarch>/qvsp/qva_core.so       the libraries the module needs, private to it and found
#   lib/<multiarch>/qvsp/libslb.so         through its rpath ($ORIGIN/../../qvsp)
#   include/qvsp/                          exported headers: the source tree's include/qvsp
#                                          (amInterface.h, stats.h, export.h), config/ and the
#                                          qvacore/ headers these include
#   lib/<multiarch>/pkgconfig/qvsp.pc      for native callers of the qvam_* interface
#   bin/                                   qv_am_sim, qvamctl, qvam-check, qvam-load, qva-agent,
#                                          qvam-tap (their manual pages and qvamctl's bash
#                                          completion: tools/CMakeLists.txt)
#   share/doc/qvsp/                        README and docs
#   share/qvsp/lua-definitions/qvsp.lua    the namespace for the Lua Language Server (a
#                                          workspace.library directory; not on package.path)
#   share/qvsp/wireshark/qvam.lua          the Wireshark dissector of qvam-tap's captures (users
#                                          copy it to ~/.local/lib/wireshark/plugins/)
# With the UTF-8 wx build (QVSP_WX=utf8), the package also carries that build, which no Debian
# package provides, in the private directory:
#   lib/<multiarch>/qvsp/libwx_baseu_qvsp_utf8-3.2.so*   found through the same rpaths
#   lib/<multiarch>/qvsp/wx/include/                     its headers, for qvsp.pc's callers
#   share/doc/qvsp/wxwidgets/                            its copyright and licence
# Every rpath is relative to the file itself, so the tree works under any prefix and inside an
# unpacked package.
#
# Every rule names the component, which is the Debian package it goes to (cpack -G DEB):
#   runtime  qvsp        the module, its private libraries (and the bundled wx), the documents
#   dev      qvsp-dev    headers, qvsp.pc, the Lua definitions (and the bundled wx's headers)
#   tools    qvsp-tools  the programs, their manual pages, qvamctl's bash completion
# A rule without a component would land in no package (tests/integration/package.sh checks that
# every file of cmake --install is in one of the three).

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(qvsp_default_libdir lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(qvsp_default_libdir lib)
endif()
# The module's directory is chosen at install time, for the prefix given then, unless it is set
# here: a cache of an older tree held the multiarch directory as its default, which is dropped.
get_property(qvsp_help CACHE QVSP_INSTALL_LUA_CMODDIR PROPERTY HELPSTRING)
if(qvsp_help MATCHES "lib/lua/5.3 for /usr/local")
  unset(QVSP_INSTALL_LUA_CMODDIR CACHE)
endif()
set(QVSP_INSTALL_LUA_CMODDIR "" CACHE STRING
    "Directory of the Lua module qvsp.so, relative to the prefix; empty: where lua5.3 looks")
set(QVSP_INSTALL_PRIVLIBDIR ${qvsp_default_libdir}/qvsp CACHE STRING
    "Directory of qva_core.so and libslb.so, relative to the prefix")
set(QVSP_INSTALL_PKGCONFIGDIR ${qvsp_default_libdir}/pkgconfig CACHE STRING
    "Directory of qvsp.pc, relative to the prefix")
set(QVSP_INSTALL_BINDIR bin CACHE STRING "Directory of the tools, relative to the prefix")
set(QVSP_INSTALL_INCLUDEDIR include CACHE STRING
    "Directory under which include/qvsp is made, relative to the prefix")
set(QVSP_INSTALL_DOCDIR share/doc/qvsp CACHE STRING
    "Directory of the documentation, relative to the prefix")
set(QVSP_INSTALL_LUADEFDIR share/qvsp/lua-definitions CACHE STRING
    "Directory of the Lua Language Server definitions qvsp.lua, relative to the prefix")

# An rpath entry from directory `from` to directory `to`, both relative to the prefix.
function(qvsp_origin_path out from to)
  file(RELATIVE_PATH rel /prefix/${from} /prefix/${to})
  if(rel STREQUAL "")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "$ORIGIN/${rel}" PARENT_SCOPE)
  endif()
endfunction()

# The module's directory. By default it is chosen by the install, for the prefix it installs
# into (cmake --install --prefix, or /usr for the package), as the first of two candidates on
# whose directory the stock interpreter's default package.cpath has an entry: lua5.3.pc's
# INSTALL_CMOD (lib/<multiarch>/lua/5.3, Debian's place, on the path for /usr) and Lua's own
# lib/lua/5.3 (on the path for /usr/local); for a prefix it searches in neither, the first.
# The run paths to and from the module hold both candidates, so either place works.
pkg_get_variable(qvsp_lua_cmod lua5.3 INSTALL_CMOD)
pkg_get_variable(qvsp_lua_prefix lua5.3 prefix)
string(REGEX REPLACE "^${qvsp_lua_prefix}/" "" qvsp_lua_cmod "${qvsp_lua_cmod}")
if(qvsp_lua_cmod STREQUAL "" OR IS_ABSOLUTE "${qvsp_lua_cmod}")
  set(qvsp_lua_cmod ${qvsp_default_libdir}/lua/5.3)
endif()
if(QVSP_INSTALL_LUA_CMODDIR)
  set(qvsp_lua_candidates ${QVSP_INSTALL_LUA_CMODDIR})
else()
  set(qvsp_lua_candidates ${qvsp_lua_cmod} lib/lua/5.3)
  list(REMOVE_DUPLICATES qvsp_lua_candidates)
endif()
find_program(QVSP_LUA_INTERPRETER lua5.3)
set(qvsp_module_to_priv)
set(qvsp_bin_to_module)
foreach(dir ${qvsp_lua_candidates})
  qvsp_origin_path(path ${dir} ${QVSP_INSTALL_PRIVLIBDIR})
  list(APPEND qvsp_module_to_priv ${path})
  qvsp_origin_path(path ${QVSP_INSTALL_BINDIR} ${dir})
  list(APPEND qvsp_bin_to_module ${path})
endforeach()
qvsp_origin_path(qvsp_bin_to_priv ${QVSP_INSTALL_BINDIR} ${QVSP_INSTALL_PRIVLIBDIR})

foreach(component runtime dev)  # the module, and qvsp.pc's moduledir
  install(CODE "set(qvsp_lua_candidates \"${qvsp_lua_candidates}\")
                set(qvsp_lua_interpreter \"${QVSP_LUA_INTERPRETER}\")
                include(\"${CMAKE_SOURCE_DIR}/cmake/lua_cmoddir.cmake\")" COMPONENT ${component})
endforeach()
set_target_properties(qvsp PROPERTIES INSTALL_RPATH "${qvsp_module_to_priv}")
install(TARGETS qvsp LIBRARY DESTINATION "\${qvsp_lua_cmoddir}" COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/plugins/am/lua-definitions/qvsp.lua
        DESTINATION ${QVSP_INSTALL_LUADEFDIR} COMPONENT dev)
install(TARGETS qva_core slb LIBRARY DESTINATION ${QVSP_INSTALL_PRIVLIBDIR} COMPONENT runtime)

# The UTF-8 wx build lies beside qva_core.so and libslb.so, which find it through $ORIGIN.
if(QVSP_WX STREQUAL "utf8")
  set_target_properties(qva_core slb PROPERTIES INSTALL_RPATH "$ORIGIN")
  foreach(lib ${WX_LIBRARY_FILES})
    file(GLOB qvsp_wx_lib_files "${lib}*")  # the .so link, the soname link and the file itself
    install(FILES ${qvsp_wx_lib_files} DESTINATION ${QVSP_INSTALL_PRIVLIBDIR} COMPONENT runtime)
  endforeach()
  set(qvsp_wx_header_dir ${QVSP_INSTALL_PRIVLIBDIR}/wx/include)
  get_filename_component(qvsp_wx_inc_name "${WX_INCLUDE_DIR}" NAME)
  get_filename_component(qvsp_wx_setup_name "${WX_SETUP_INCLUDE_DIR}" NAME)
  install(DIRECTORY "${WX_INCLUDE_DIR}/" DESTINATION ${qvsp_wx_header_dir}/${qvsp_wx_inc_name}
          COMPONENT dev)
  install(DIRECTORY "${WX_SETUP_INCLUDE_DIR}/"
          DESTINATION ${qvsp_wx_header_dir}/${qvsp_wx_setup_name} COMPONENT dev)
  install(DIRECTORY "${QVSP_WX_PREFIX}/share/doc/wxwidgets/"
          DESTINATION ${QVSP_INSTALL_DOCDIR}/wxwidgets COMPONENT runtime)
endif()

# qvamctl links qvsp.so like any native caller; the others link the plug-in's objects and need
# only the private libraries.
set(qvsp_tools qv_am_sim qvamctl qvam-check qvam-load qva-agent qvam-tap)
foreach(tool ${qvsp_tools})
  if(NOT TARGET ${tool})
    continue()
  endif()
  if(tool STREQUAL "qvamctl")
    set_target_properties(${tool} PROPERTIES
                          INSTALL_RPATH "${qvsp_bin_to_module};${qvsp_bin_to_priv}")
  else()
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "${qvsp_bin_to_priv}")
  endif()
  install(TARGETS ${tool} RUNTIME DESTINATION ${QVSP_INSTALL_BINDIR} COMPONENT tools)
endforeach()
# The Wireshark dissector, one self-contained Lua file made by the build (tools/wireshark); it is
# not loaded from here: tshark -X lua_script:FILE takes it, or a copy in a plugin directory
# (~/.local/lib/wireshark/plugins/ for one user).
set(QVSP_INSTALL_WIRESHARKDIR share/qvsp/wireshark CACHE STRING
    "Directory of the Wireshark dissector qvam.lua, relative to the prefix")
install(FILES ${CMAKE_BINARY_DIR}/wireshark/qvam.lua DESTINATION ${QVSP_INSTALL_WIRESHARKDIR}
        COMPONENT tools)

# Exported headers: the ones that declare QVSP_EXPORT symbols, the macro itself, and the agent
# core headers they include; no header of the internals. They include each other as "export.h",
# "config/..." and "qvacore/...", so the tree keeps that shape under include/qvsp.
set(qvsp_header_dir ${QVSP_INSTALL_INCLUDEDIR}/qvsp)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/qvsp/ DESTINATION ${qvsp_header_dir}
        COMPONENT dev FILES_MATCHING PATTERN "*.h")
install(FILES ${CMAKE_SOURCE_DIR}/plugins/am/config/global_config.h
              ${CMAKE_SOURCE_DIR}/plugins/am/config/policy.h
              ${CMAKE_SOURCE_DIR}/plugins/am/config/request.h
              ${CMAKE_SOURCE_DIR}/plugins/am/config/status.h
              ${CMAKE_SOURCE_DIR}/plugins/am/config/vm_config.h
        DESTINATION ${qvsp_header_dir}/config COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/agent-core/include/qvacore/export.h
              ${CMAKE_SOURCE_DIR}/agent-core/include/qvacore/xmlclasses.h
              ${CMAKE_SOURCE_DIR}/agent-core/include/qvacore/xmlobject.h
        DESTINATION ${qvsp_header_dir}/qvacore COMPONENT dev)

# pkg-config file. The wx flags are the ones the build itself uses (wx-config ... base), which
# carry -DwxUSE_GUI=0; wxWidgets ships no .pc file of its own on Debian. With the UTF-8 build
# they name the copy in the private directory instead of the build machine's prefix. A caller
# gets no run path (where it finds qvsp.so at run time is its own choice) and no GUI port's
# macro (Debian's wx-config gives -D__WXGTK__ even for the base library).
file(RELATIVE_PATH QVSP_PC_TO_PREFIX /prefix/${QVSP_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" QVSP_PC_TO_PREFIX "${QVSP_PC_TO_PREFIX}")
if(QVSP_WX STREQUAL "utf8")
  set(qvsp_pc_wx_cflags)
  foreach(flag ${WX_CXXFLAGS})
    if(flag STREQUAL "-I${WX_INCLUDE_DIR}")
      set(flag "-I\${privlibdir}/wx/include/${qvsp_wx_inc_name}")
    elseif(flag STREQUAL "-I${WX_SETUP_INCLUDE_DIR}")
      set(flag "-I\${privlibdir}/wx/include/${qvsp_wx_setup_name}")
    endif()
    list(APPEND qvsp_pc_wx_cflags "${flag}")
  endforeach()
  set(qvsp_pc_wx_libs "-L\${privlibdir}")
  foreach(flag ${WX_LIBFLAGS})
    if(NOT flag MATCHES "^-L")
      list(APPEND qvsp_pc_wx_libs "${flag}")
    endif()
  endforeach()
  list(JOIN qvsp_pc_wx_cflags " " QVSP_PC_WX_CFLAGS)
  list(JOIN qvsp_pc_wx_libs " " QVSP_PC_WX_LIBS)
else()
  set(qvsp_pc_wx_cflags ${WX_CXXFLAGS})
  list(FILTER qvsp_pc_wx_cflags EXCLUDE REGEX "^-D__WX[A-Z0-9]+__$")
  list(JOIN qvsp_pc_wx_cflags " " QVSP_PC_WX_CFLAGS)
  list(JOIN WX_LIBFLAGS " " QVSP_PC_WX_LIBS)
endif()
set(QVSP_PC_MODULEDIR "@QVSP_PC_MODULEDIR@")  # filled in by the install
configure_file(${CMAKE_SOURCE_DIR}/cmake/qvsp.pc.in ${CMAKE_BINARY_DIR}/qvsp.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qvsp.pc DESTINATION ${QVSP_INSTALL_PKGCONFIGDIR} COMPONENT dev)
# Its moduledir is the one the install chose.
install(CODE "
  set(pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QVSP_INSTALL_PKGCONFIGDIR}/qvsp.pc\")
  file(READ \"\${pc}\" text)
  string(REPLACE \"@QVSP_PC_MODULEDIR@\" \"\${qvsp_lua_cmoddir}\" text \"\${text}\")
  file(WRITE \"\${pc}\" \"\${text}\")" COMPONENT dev)

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${QVSP_INSTALL_DOCDIR} COMPONENT runtime)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${QVSP_INSTALL_DOCDIR}
        COMPONENT runtime FILES_MATCHING PATTERN "*.md")

# Debian packages: cpack -G DEB in the build tree (or cpack --config <build>/CPackConfig.cmake)
# gives qvsp, qvsp-dev and qvsp-tools, one per install component. Like cmake --install, cpack
# packages the tree as it was built and tested, and does not build it again first: a package
# made while the tests run must not relink the programs under them.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_PACKAGE_NAME qvsp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(qvsp_deb_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_PACKAGE_CONTACT "qvsp maintainers <maintainers@example.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Dependencies on libraries come from dpkg-shlibdeps over the ELF files of each package. The
# plug-in's private libraries belong to no installed package and are skipped by it; for
# qvsp-tools, whose programs find them in qvsp's directory, it looks for them in the build tree
# (and the bundled wx in its prefix).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
if(QVSP_WX STREQUAL "utf8")
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${QVSP_WX_PREFIX}/lib)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME qvsp)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION admin)
# The module is loaded by a host that embeds Lua, or by the stock interpreter.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS lua5.3)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "anti-malware plug-in of the host agent (Lua module)
qvsp.so is the Lua module and native qvam_* interface through which the host
agent drives the anti-malware daemon qv_am: scan modes, configuration
pushes, events and statistics. The package holds the module and the
libraries it needs, which are private to it.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME qvsp-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# qvsp.pc requires lua5.3 (liblua5.3-dev); with Debian's wx its flags need wx's headers too.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "qvsp (= ${qvsp_deb_version}), liblua5.3-dev")
if(NOT QVSP_WX STREQUAL "utf8")
  string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", libwxgtk3.2-dev")
endif()
set(CPACK_DEBIAN_DEV_DESCRIPTION "anti-malware plug-in of the host agent (development files)
Headers and pkg-config file (qvsp.pc) for native programs that call the
qvsp plug-in's qvam_* interface, and a Lua Language Server definition file
of the module's namespace for script authors.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qvsp-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "qvsp (= ${qvsp_deb_version})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "anti-malware plug-in of the host agent (tools)
Command-line tools around the qvsp plug-in: qvamctl calls its commands,
qv_am_sim is a reference daemon, qvam-check checks which protocol rules a
daemon keeps, qvam-load runs load and soak tests, qvam-tap hex-dumps the
bytes between plug-in and daemon, and qva-agent is a minimal host agent
running Lua scripts.")

# Each package's /usr/share/doc/<package>: a copyright file in the machine-readable format and
# the Debian changelog (cmake/deb/changelog, whose top entry must name this version). With the
# UTF-8 wx build, the bundled library (qvsp) and its headers (qvsp-dev) have a stanza of their
# own. Lintian overrides, each with its reason, are in cmake/deb/<package>.lintian-overrides.
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/deb/changelog qvsp_changelog_top LIMIT_COUNT 1)
if(NOT qvsp_changelog_top MATCHES "^qvsp \\(${qvsp_deb_version}\\) ")
  message(FATAL_ERROR "cmake/deb/changelog: the top entry is not version ${qvsp_deb_version}")
endif()
set(qvsp_deb_dir ${CMAKE_BINARY_DIR}/deb)
file(MAKE_DIRECTORY ${qvsp_deb_dir})
configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/changelog ${qvsp_deb_dir}/changelog.Debian COPYONLY)
execute_process(COMMAND gzip -9nf ${qvsp_deb_dir}/changelog.Debian RESULT_VARIABLE qvsp_rc)
if(NOT qvsp_rc EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog: ${qvsp_rc}")
endif()
set(qvsp_deb_wx_stanza)
if(QVSP_WX STREQUAL "utf8")
  file(STRINGS ${QVSP_WX_PREFIX}/qvsp-build.stamp qvsp_wx_source REGEX "^source: ")
  string(REGEX REPLACE "^source: " "" qvsp_wx_source "${qvsp_wx_source}")
  file(READ ${QVSP_WX_PREFIX}/share/doc/wxwidgets/copyright qvsp_wx_copyright)
  string(REGEX MATCH "\nFiles: \\*\nCopyright: [^\n]*" qvsp_wx_holders "${qvsp_wx_copyright}")
  string(REGEX REPLACE ".*\nCopyright: " "" qvsp_wx_holders "${qvsp_wx_holders}")
  file(READ ${QVSP_WX_PREFIX}/share/doc/wxwidgets/licence.txt qvsp_wx_licence)
  string(REGEX REPLACE "\n+$" "" qvsp_wx_licence "${qvsp_wx_licence}")
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" qvsp_wx_licence "${qvsp_wx_licence}")
  string(REGEX REPLACE "\n" "\n " qvsp_wx_licence " ${qvsp_wx_licence}")
  string(REGEX REPLACE "[ \t]+\n" "\n" qvsp_wx_licence "${qvsp_wx_licence}")
endif()
foreach(component runtime dev tools)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(QVSP_DEB_WX_COPYRIGHT)
  if(QVSP_WX STREQUAL "utf8" AND NOT component STREQUAL "tools")
    if(component STREQUAL "runtime")
      set(files "usr/lib/*/qvsp/libwx_*")
      set(full /usr/share/doc/qvsp/wxwidgets/copyright)
    else()
      set(files "usr/lib/*/qvsp/wx/include/*")
      set(full "/usr/share/doc/qvsp/wxwidgets/copyright (package qvsp)")
    endif()
    set(QVSP_DEB_WX_COPYRIGHT "
Files: ${files}
Copyright: ${qvsp_wx_holders}
License: wxWindows
Comment: wxWidgets base library, UTF-8 build of Debian's source package
 ${qvsp_wx_source}; its full copyright file is
 ${full}.

License: wxWindows
${qvsp_wx_licence}
 .
 On Debian systems the GNU Library General Public Licence version 2 is in
 /usr/share/common-licenses/LGPL-2.")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/copyright.in ${qvsp_deb_dir}/${package}/copyright
                 @ONLY)
  install(FILES ${qvsp_deb_dir}/${package}/copyright ${qvsp_deb_dir}/changelog.Debian.gz
          DESTINATION share/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  set(overrides ${CMAKE_SOURCE_DIR}/cmake/deb/${package}.lintian-overrides)
  if(EXISTS ${overrides})
    install(FILES ${overrides} DESTINATION share/lintian/overrides RENAME ${package}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()
# cpack strips only the targets it builds (CPACK_STRIP_FILES); the bundled wx library is a plain
# file. Every ELF file a stripping install leaves is stripped here of its symbols and of the
# sections nothing needs at run time, as dh_strip does. These rules come last, after every
# other rule of their component.
foreach(component runtime dev tools)
  install(CODE "set(qvsp_strip \"${CMAKE_STRIP}\")" COMPONENT ${component})
  install(CODE [[
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
        set(file "$ENV{DESTDIR}${file}")  # the manifest leaves DESTDIR out
        if(NOT IS_SYMLINK "${file}" AND EXISTS "${file}")
          file(READ "${file}" magic LIMIT 4 HEX)
          if(magic STREQUAL "7f454c46")
            execute_process(COMMAND "${qvsp_strip}" --strip-unneeded --remove-section=.comment
                                    --remove-section=.note "${file}"
                            RESULT_VARIABLE rc)
            if(NOT rc EQUAL 0)
              message(FATAL_ERROR "strip ${file}: ${rc}")
            endif()
          endif()
        endif()
      endforeach()
    endif()
  ]] COMPONENT ${component})
endforeach()
include(CPack)
