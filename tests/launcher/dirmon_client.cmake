# Directory-monitor client: the real qdirmon over its pipes, and a stand-in monitor that logs the
# records it reads and answers as told.
if(TARGET lvxlauncher AND TARGET qdirmon)
  add_executable(ctl_fake_qdirmon ${CMAKE_SOURCE_DIR}/tests/support/ctl/fake_qdirmon.cpp)
  lvx_add_gtest(dirmon_client_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/dirmon_client_test.cpp
    LIBS lvxlauncher)
  if(TARGET dirmon_client_test)
    add_dependencies(dirmon_client_test qdirmon ctl_fake_qdirmon)
    target_compile_definitions(dirmon_client_test PRIVATE LVX_FAKE_DIRMON="$<TARGET_FILE:ctl_fake_qdirmon>")
  endif()
endif()
