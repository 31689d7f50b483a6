# lvxrun run as a user runs it from a shell, and RunMap on a host thread of its own.
if(TARGET lvxrun AND TARGET lvxlauncher)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_executable(lvx_run_thread_host ${CMAKE_CURRENT_LIST_DIR}/run_thread_host.c)
    target_link_libraries(lvx_run_thread_host PRIVATE lvxlauncher Threads::Threads)
    add_test(NAME e2e.lvxrun_console
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/lvxrun_console_test.py $<TARGET_FILE:lvxrun>
                     $<TARGET_FILE:lvx_run_thread_host>)
    set_tests_properties(e2e.lvxrun_console PROPERTIES TIMEOUT 300)
  endif()
endif()
