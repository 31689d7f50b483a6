# Whole-process triggered runs: files dropped into watched directories, time events, stop during runs.
if(TARGET launcher)
  lvx_add_gtest(e2e_triggered_run_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/triggered_run_test.cpp
                LIBS lvx_launcher_home)
  add_dependencies(e2e_triggered_run_tests launcher gslc lumores_bundle quorcore lvxfile q9file)
endif()
