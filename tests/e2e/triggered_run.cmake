# Whole-process triggered runs: files dropped into watched directories, time events, stop during runs.
if(TARGET launcher)
  if(NOT TARGET lvx_launcher_home)
    add_library(lvx_launcher_home STATIC ${CMAKE_SOURCE_DIR}/tests/support/home/launcher_home.cpp)
    target_compile_definitions(lvx_launcher_home PUBLIC LVX_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    target_include_directories(lvx_launcher_home PUBLIC ${CMAKE_SOURCE_DIR}/tests/support/home)
  endif()
  lvx_add_gtest(e2e_triggered_run_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/triggered_run_test.cpp
                LIBS lvx_launcher_home)
  add_dependencies(e2e_triggered_run_tests launcher gslc lumores_bundle quorcore lvxfile q9file)
endif()
