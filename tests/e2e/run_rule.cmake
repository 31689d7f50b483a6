# Whole-process RUN rules: nested children, the cache of loaded maps, and concurrent watches.
if(TARGET launcher)
  # lvx_launcher_home comes from startup.cmake.
  lvx_add_gtest(e2e_run_rule_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_rule_e2e_test.cpp LIBS lvx_launcher_home)
  add_dependencies(e2e_run_rule_tests launcher gslc lumores_bundle quorcore lvxfile q9file)
endif()
