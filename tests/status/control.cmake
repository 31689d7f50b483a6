# Control service: a loopback client against the control connection thread.
if(TARGET lvxlauncher)
  lvx_add_gtest(status_control_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_test.cpp
    LIBS lvxlauncher)
endif()
