# Shared record headers: compiled as C and as C++ and checked against each other.
lvx_add_gtest(lvx_layout_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layout_c.c)
target_include_directories(lvx_layout_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
