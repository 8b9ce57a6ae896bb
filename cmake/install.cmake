# Install rules and the Debian package of the plug-in and its tools.
#
# Layout under the install prefix (the package uses /usr):
#   lib/<multiarch>/lua/5.3/qvsp.so        the module, where lua5.3's default package.cpath looks
#   lib/<multiarch>/qvsp/qva_core.so       the libraries the module needs, private to it and found
#   lib/<multiarch>/qvsp/libslb.so         through its rpath ($ORIGIN/../../qvsp)
#   include/qvsp/                          exported headers: the source tree's include/qvsp
#                                          (amInterface.h, stats.h, export.h), config/ and the
#                                          qvacore/ headers these include
#   lib/<multiarch>/pkgconfig/qvsp.pc      for native callers of the qvam_* interface
#   bin/                                   qv_am_sim, qvamctl, qvam-check, qvam-load, qva-agent
#   share/doc/qvsp/                        README and docs
#   share/qvsp/lua-definitions/qvsp.lua    the namespace for the Lua Language Server (a
#                                          workspace.library directory; not on package.path)
# With the UTF-8 wx build (QVSP_WX=utf8), the package also carries that build, which no Debian
# package provides, in the private directory:
#   lib/<multiarch>/qvsp/libwx_baseu_qvsp_utf8-3.2.so*   found through the same rpaths
#   lib/<multiarch>/qvsp/wx/include/                     its headers, for qvsp.pc's callers
#   share/doc/qvsp/wxwidgets/                            its copyright and licence
# Every rpath is relative to the file itself, so the tree works under any prefix and inside an
# unpacked package.

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(qvsp_default_libdir lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(qvsp_default_libdir lib)
endif()
set(QVSP_INSTALL_LUA_CMODDIR ${qvsp_default_libdir}/lua/5.3 CACHE STRING
    "Directory of the Lua module qvsp.so, relative to the prefix (lib/lua/5.3 for /usr/local)")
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

qvsp_origin_path(qvsp_module_to_priv ${QVSP_INSTALL_LUA_CMODDIR} ${QVSP_INSTALL_PRIVLIBDIR})
qvsp_origin_path(qvsp_bin_to_priv ${QVSP_INSTALL_BINDIR} ${QVSP_INSTALL_PRIVLIBDIR})
qvsp_origin_path(qvsp_bin_to_module ${QVSP_INSTALL_BINDIR} ${QVSP_INSTALL_LUA_CMODDIR})

set_target_properties(qvsp PROPERTIES INSTALL_RPATH "${qvsp_module_to_priv}")
install(TARGETS qvsp LIBRARY DESTINATION ${QVSP_INSTALL_LUA_CMODDIR})
install(FILES ${CMAKE_SOURCE_DIR}/plugins/am/lua-definitions/qvsp.lua
        DESTINATION ${QVSP_INSTALL_LUADEFDIR})
install(TARGETS qva_core slb LIBRARY DESTINATION ${QVSP_INSTALL_PRIVLIBDIR})

# The UTF-8 wx build lies beside qva_core.so and libslb.so, which find it through $ORIGIN.
if(QVSP_WX STREQUAL "utf8")
  set_target_properties(qva_core slb PROPERTIES INSTALL_RPATH "$ORIGIN")
  foreach(lib ${WX_LIBRARY_FILES})
    file(GLOB qvsp_wx_lib_files "${lib}*")  # the .so link, the soname link and the file itself
    install(FILES ${qvsp_wx_lib_files} DESTINATION ${QVSP_INSTALL_PRIVLIBDIR})
  endforeach()
  set(qvsp_wx_header_dir ${QVSP_INSTALL_PRIVLIBDIR}/wx/include)
  get_filename_component(qvsp_wx_inc_name "${WX_INCLUDE_DIR}" NAME)
  get_filename_component(qvsp_wx_setup_name "${WX_SETUP_INCLUDE_DIR}" NAME)
  install(DIRECTORY "${WX_INCLUDE_DIR}/" DESTINATION ${qvsp_wx_header_dir}/${qvsp_wx_inc_name})
  install(DIRECTORY "${WX_SETUP_INCLUDE_DIR}/"
          DESTINATION ${qvsp_wx_header_dir}/${qvsp_wx_setup_name})
  install(DIRECTORY "${QVSP_WX_PREFIX}/share/doc/wxwidgets/"
          DESTINATION ${QVSP_INSTALL_DOCDIR}/wxwidgets)
endif()

# qvamctl links qvsp.so like any native caller; the others link the plug-in's objects and need
# only the private libraries.
set(qvsp_tools qv_am_sim qvamctl qvam-check qvam-load qva-agent)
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
  install(TARGETS ${tool} RUNTIME DESTINATION ${QVSP_INSTALL_BINDIR})
endforeach()

# Exported headers: the ones that declare QVSP_EXPORT symbols, the macro itself, and the agent
# core headers they include; no header of the internals. They include each other as "export.h",
# "config/..." and "qvacore/...", so the tree keeps that shape under include/qvsp.
set(qvsp_header_dir ${QVSP_INSTALL_INCLUDEDIR}/qvsp)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/qvsp/ DESTINATION ${qvsp_header_dir}
        FILES_MATCHING PATTERN "*.h")
install(FILES ${CMAKE_SOURCE_DIR}/plugins/am/config/global_config.h
              ${CMAKE_SOURCE_DIR}/plugins/am/config/policy.h
              ${CMAKE_SOURCE_DIR}/plugins/am/config/request.h
              ${CMAKE_SOURCE_DIR}/plugins/am/config/status.h
              ${CMAKE_SOURCE_DIR}/plugins/am/config/vm_config.h
        DESTINATION ${qvsp_header_dir}/config)
install(FILES ${CMAKE_SOURCE_DIR}/agent-core/include/qvacore/export.h
              ${CMAKE_SOURCE_DIR}/agent-core/include/qvacore/xmlclasses.h
              ${CMAKE_SOURCE_DIR}/agent-core/include/qvacore/xmlobject.h
        DESTINATION ${qvsp_header_dir}/qvacore)

# pkg-config file. The wx flags are the ones the build itself uses (wx-config ... base), which
# carry -DwxUSE_GUI=0; wxWidgets ships no .pc file of its own on Debian. With the UTF-8 build
# they name the copy in the private directory instead of the build machine's prefix.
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
  set(qvsp_pc_wx_libs "-L\${privlibdir}" -Wl,-rpath,\${privlibdir})
  foreach(flag ${WX_LIBFLAGS})
    if(NOT flag MATCHES "^-L")
      list(APPEND qvsp_pc_wx_libs "${flag}")
    endif()
  endforeach()
  list(JOIN qvsp_pc_wx_cflags " " QVSP_PC_WX_CFLAGS)
  list(JOIN qvsp_pc_wx_libs " " QVSP_PC_WX_LIBS)
else()
  list(JOIN WX_CXXFLAGS " " QVSP_PC_WX_CFLAGS)
  list(JOIN WX_LIBFLAGS " " QVSP_PC_WX_LIBS)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/qvsp.pc.in ${CMAKE_BINARY_DIR}/qvsp.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qvsp.pc DESTINATION ${QVSP_INSTALL_PKGCONFIGDIR})

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${QVSP_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${QVSP_INSTALL_DOCDIR}
        FILES_MATCHING PATTERN "*.md")

# Debian package: cpack -G DEB in the build tree (or cpack --config <build>/CPackConfig.cmake).
# Like cmake --install, cpack packages the tree as it was built and tested, and does not build
# it again first: a package made while the tests run must not relink the programs under them.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvsp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Anti-malware plug-in of the host agent, with its tools")
set(CPACK_PACKAGE_DESCRIPTION
    "qvsp.so is the Lua module and native qvam_* interface through which the host agent
drives the anti-malware daemon qv_am. The package holds the module, the libraries it
needs, its headers and pkg-config file, and the tools qv_am_sim, qvamctl, qvam-check,
qvam-load and qva-agent.")
set(CPACK_PACKAGE_CONTACT "qvsp maintainers <maintainers@example.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# What the module, its private libraries and the tools link (checked against the ELF files by
# tests/integration/package.sh), with the lowest versions dpkg-shlibdeps finds for Debian 12.
# The UTF-8 wx build travels in the package and needs PCRE2 in place of Debian's libwxbase3.2-1.
if(QVSP_WX STREQUAL "utf8")
  set(qvsp_deb_wx "libpcre2-8-0 (>= 10.22)")
else()
  set(qvsp_deb_wx "libwxbase3.2-1 (>= 3.2.2+dfsg)")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11), ${qvsp_deb_wx}, liblua5.3-0, libssl3 (>= 3.0.0), zlib1g (>= 1:1.1.4), libisal2 (>= 2.19.0), libcjson1 (>= 1.7.13), libpugixml1v5 (>= 1.6)")
# The module is loaded by a host that embeds Lua, or by the stock interpreter.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS lua5.3)
include(CPack)
