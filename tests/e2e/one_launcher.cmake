# Whole-process tests of the one-launcher-per-home rule under the flags that rename the pid file.
if(TARGET launcher)
  lvx_add_gtest(e2e_one_launcher_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/one_launcher_test.cpp LIBS lvx_launcher_home)
  add_dependencies(e2e_one_launcher_tests launcher gslc lumores_bundle quorcore lvxfile q9file)
endif()
