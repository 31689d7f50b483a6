# Status and monitor services: loopback clients against the connection threads served in-process.
if(TARGET lvxlauncher)
  lvx_add_gtest(status_protocol_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_protocol_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/monitor_protocol_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/status_test_support.cpp
    LIBS lvxlauncher)
endif()

# FIFO status service in a temporary home directory.
if(TARGET lvxlauncher)
  lvx_add_gtest(status_fifo_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_fifo_test.cpp
    LIBS lvxlauncher)
endif()
