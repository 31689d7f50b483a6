# Shadow files, run directories and derived names, run housekeeping and the file overrides of a
# launcher run, on real files in temporary directories.
if(TARGET lvxlauncher)
  lvx_add_gtest(cardio_shadow_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/shadow/shadow_fixture.cpp
            ${CMAKE_CURRENT_LIST_DIR}/shadow/shadow_files_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/shadow/run_directories_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/shadow/run_housekeeping_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/shadow/file_overrides_test.cpp
    LIBS lvxlauncher)
endif()
