# Whole-process tests of the launcher's start-up and shutdown.
if(TARGET launcher)
  lvx_add_gtest(e2e_startup_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp LIBS lvx_launcher_home)
  add_executable(lvx_dirmon_host ${CMAKE_CURRENT_LIST_DIR}/dirmon_host.cpp)
  target_link_libraries(lvx_dirmon_host PRIVATE lvxlauncher)
  set_target_properties(lvx_dirmon_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  add_dependencies(e2e_startup_tests launcher gslc lumores_bundle lvx_dirmon_host)
endif()
