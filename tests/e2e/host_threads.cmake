# A host program calling RunMap on several threads at once.
if(TARGET lvxlauncher AND TARGET quorcore)
  lvx_add_gtest(e2e_host_threads_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_threads_e2e_test.cpp
                LIBS lvxlauncher quorcore lvx_launcher_home)
endif()
