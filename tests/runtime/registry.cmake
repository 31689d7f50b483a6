# Shared-memory registry, file access control and crash handling: real processes.
set(LVX_REGISTRY_SUPPORT ${CMAKE_CURRENT_LIST_DIR}/../support/registry)
if(TARGET lvxlauncher)
  add_executable(reg_client ${LVX_REGISTRY_SUPPORT}/reg_client.cpp)
  target_link_libraries(reg_client PRIVATE lvxlauncher)
  add_executable(reg_crash_child ${LVX_REGISTRY_SUPPORT}/crash_child.cpp)
  target_link_libraries(reg_crash_child PRIVATE lvxlauncher Threads::Threads)
  # Frame names in the stack trace of the crash log.
  set_target_properties(reg_crash_child PROPERTIES ENABLE_EXPORTS ON)

  lvx_add_gtest(runtime_registry_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp ${CMAKE_CURRENT_LIST_DIR}/crash_test.cpp
    LIBS lvxlauncher)
  add_dependencies(runtime_registry_tests reg_client reg_crash_child)
endif()
