# Run by the install (cmake_install.cmake): chooses the directory of the Lua module qvsp.so for
# the prefix of this install, relative to it, into qvsp_lua_cmoddir. The first of
# qvsp_lua_candidates on whose directory the stock interpreter (qvsp_lua_interpreter, with
# LUA_CPATH unset) has an entry of its default package.cpath; when it has none, the first.
set(qvsp_lua_cmoddir)
list(GET qvsp_lua_candidates 0 qvsp_lua_first)
list(LENGTH qvsp_lua_candidates qvsp_lua_count)
if(qvsp_lua_count GREATER 1 AND EXISTS "${qvsp_lua_interpreter}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=LUA_CPATH --unset=LUA_CPATH_5_3
                          "${qvsp_lua_interpreter}" -e "io.write(package.cpath)"
                  OUTPUT_VARIABLE qvsp_cpath RESULT_VARIABLE qvsp_rc)
  if(qvsp_rc EQUAL 0)
    foreach(dir IN LISTS qvsp_lua_candidates)
      string(FIND ";${qvsp_cpath};" ";${CMAKE_INSTALL_PREFIX}/${dir}/?.so;" at)
      if(NOT qvsp_lua_cmoddir AND at GREATER -1)
        set(qvsp_lua_cmoddir ${dir})
      endif()
    endforeach()
  endif()
endif()
if(NOT qvsp_lua_cmoddir)
  set(qvsp_lua_cmoddir ${qvsp_lua_first})
endif()
