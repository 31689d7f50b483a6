# Map-run driver: RunMap over the real card layer and engine, the RUN exit, the cache of loaded
# maps, the option language and the return-code texts.
if(TARGET lvxlauncher AND TARGET quorcore)
  lvx_add_gtest(runctl_driver_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_driver_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/run_options_test.cpp
    LIBS lvxlauncher quorcore lvx_launcher_home)
  # DoReturnMsg's "%s" is checked against a bundle the test compiles.
  target_compile_definitions(runctl_driver_test PRIVATE LVX_GENRB="${LVX_GENRB}")
endif()
