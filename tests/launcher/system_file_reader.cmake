# Compiled system-file reader and the directory scanner, against files written by the real gslc.
if(TARGET lvxlauncher AND TARGET gslc)
  lvx_add_gtest(launcher_system_file_reader_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/system_file_reader_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/dir_scan_test.cpp
    LIBS lvxlauncher)
  add_dependencies(launcher_system_file_reader_tests gslc)
endif()
