# Whole-process tests of the launcher's start-up and shutdown.
if(TARGET launcher)
  add_library(lvx_launcher_home STATIC ${CMAKE_SOURCE_DIR}/tests/support/home/launcher_home.cpp)
  target_compile_definitions(lvx_launcher_home PUBLIC LVX_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  target_include_directories(lvx_launcher_home PUBLIC ${CMAKE_SOURCE_DIR}/tests/support/home)
  lvx_add_gtest(e2e_startup_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp LIBS lvx_launcher_home)
  add_dependencies(e2e_startup_tests launcher gslc lumores_bundle)
endif()
