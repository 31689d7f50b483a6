# Whole-process tests of runs whose inputs come in pairs: partners arriving on two delivery
# threads at once or lying ready when the launcher starts.
if(TARGET launcher)
  lvx_add_gtest(e2e_correlated_inputs_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/correlated_inputs_test.cpp
                LIBS lvx_launcher_home)
  add_dependencies(e2e_correlated_inputs_tests launcher gslc lumores_bundle quorcore lvxfile q9file)
endif()
