# Run requests (THREADPARAM) and the run record of a launcher run (MAPSTORUN from a watch).
if(TARGET lvxlauncher)
  lvx_add_gtest(run_records_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_records_test.cpp
    LIBS lvxlauncher)
endif()
