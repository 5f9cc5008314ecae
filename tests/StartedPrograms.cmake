# Which of the project's programs a test program starts, so that it waits
# only for those to link. Found from the path macros the test source refers
# to, and those of the test support it includes (followed through support
# headers and their sources: SyncFixture starts the daemon, the test server,
# the event daemon and the relay). Includes are enough: a fixture included
# but not used only costs waiting for one more program, while one missed
# would leave the test running against a stale program.

set(STARTED_PROGRAMS_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/support)

# Each macro and the programs it stands for. sync-ui starts the daemon and
# the event daemon it finds beside itself; the source tree's scripts (the
# installer) may build or run any program.
set(STARTED_PROGRAMS_ALL sync-daemon state-migrator sync-test-server sync-ui sync-relay fsevent-daemon)
set(STARTED_BY_SYNC_DAEMON_PATH sync-daemon)
set(STARTED_BY_SYNC_TEST_SERVER_PATH sync-test-server)
set(STARTED_BY_SYNC_UI_PATH sync-ui sync-daemon fsevent-daemon)
set(STARTED_BY_SYNC_RELAY_PATH sync-relay)
set(STARTED_BY_FSEVENT_DAEMON_PATH fsevent-daemon)
set(STARTED_BY_STATE_MIGRATOR_PATH state-migrator)
set(STARTED_BY_SYNC_SOURCE_DIR ${STARTED_PROGRAMS_ALL})
set(STARTED_PROGRAMS_MACROS SYNC_DAEMON_PATH SYNC_TEST_SERVER_PATH SYNC_UI_PATH SYNC_RELAY_PATH
  FSEVENT_DAEMON_PATH STATE_MIGRATOR_PATH SYNC_SOURCE_DIR)

# The text of |source| and of every test support file it reaches through
# its includes.
function(read_with_test_support source out_var)
  set(queue ${source})
  set(seen "")
  set(text "")
  while(queue)
    list(POP_FRONT queue file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${file})
    file(READ ${file} content)
    string(APPEND text "${content}")
    string(REGEX MATCHALL "#include \"[A-Za-z0-9_]+\\.h\"" includes "${content}")
    foreach(include ${includes})
      string(REGEX REPLACE "#include \"([A-Za-z0-9_]+)\\.h\"" "\\1" name "${include}")
      foreach(candidate ${STARTED_PROGRAMS_SUPPORT_DIR}/${name}.h ${STARTED_PROGRAMS_SUPPORT_DIR}/${name}.cpp)
        if(EXISTS ${candidate})
          list(APPEND queue ${candidate})
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Sets |out_var| to the programs the test built from |source| starts.
function(started_programs source out_var)
  read_with_test_support(${source} text)
  set(programs "")
  foreach(macro ${STARTED_PROGRAMS_MACROS})
    string(FIND "${text}" "${macro}" at)
    if(NOT at EQUAL -1)
      list(APPEND programs ${STARTED_BY_${macro}})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES programs)
  set(${out_var} "${programs}" PARENT_SCOPE)
endfunction()
