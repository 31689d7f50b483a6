# Whole-process tests of what a failed run leaves of its inputs.
if(TARGET launcher)
  lvx_add_gtest(e2e_kept_inputs_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/kept_inputs_test.cpp LIBS lvx_launcher_home)
  add_dependencies(e2e_kept_inputs_tests launcher gslc lumores_bundle quorcore lvxfile q9file)
endif()
