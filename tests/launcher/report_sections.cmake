# Report-log sections: header, configuration, start-up, run errors and warnings, exit statistics.
if(TARGET lvxlauncher)
  lvx_add_gtest(launcher_report_sections_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_sections_test.cpp
    LIBS lvxlauncher)
endif()
