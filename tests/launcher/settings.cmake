# Launcher settings, pid and exit-status files, trace-message log and report log.
if(TARGET lvxlauncher)
  lvx_add_gtest(launcher_settings_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/pid_files_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/trace_log_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/report_log_test.cpp
    LIBS lvxlauncher)
endif()
