# Runtime services: debug records, environment, locks and semaphores, thread data, message
# texts, return codes, adapter events and the external parser binding.
if(TARGET lvxlauncher)
  set(rt_dir ${CMAKE_CURRENT_LIST_DIR})
  set(rt_support ${CMAKE_SOURCE_DIR}/tests/support/runtime)

  # Stand-in parser modules, each named like the XML parser module, in folders of their own.
  foreach(variant fixture noinit)
    add_library(rt_parser_${variant} SHARED ${rt_support}/parser_fixture.cpp)
    set_target_properties(rt_parser_${variant} PROPERTIES
      OUTPUT_NAME lumoxmlparser
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/rt_parser_${variant})
  endforeach()
  target_compile_definitions(rt_parser_noinit PRIVATE RT_PARSER_NO_INIT)

  lvx_add_gtest(runtime_env_tests SOURCES ${rt_dir}/env_settings_test.cpp LIBS lvxlauncher)
  lvx_add_gtest(runtime_debug_tests SOURCES ${rt_dir}/debug_records_test.cpp LIBS lvxlauncher)
  lvx_add_gtest(runtime_semaphore_tests SOURCES ${rt_dir}/semaphores_test.cpp LIBS lvxlauncher)
  lvx_add_gtest(runtime_thread_data_tests SOURCES ${rt_dir}/thread_data_test.cpp LIBS lvxlauncher)
  lvx_add_gtest(runtime_return_code_tests SOURCES ${rt_dir}/return_codes_test.cpp
                                                  ${rt_dir}/adapter_events_test.cpp
                                                  ${rt_dir}/resource_alias_test.cpp LIBS lvxlauncher)
  lvx_add_gtest(runtime_parser_binding_tests SOURCES ${rt_dir}/parser_binding_test.cpp LIBS lvxlauncher)
  add_dependencies(runtime_parser_binding_tests rt_parser_fixture rt_parser_noinit)
endif()
