# Audit log of a map run: header, execution summary, settings, burst elements and trailer, written
# through the real card layer and map engine.
if(TARGET lvxlauncher AND TARGET quorcore)
  lvx_add_gtest(cardio_audit_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/audit_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/run_fixture.cpp
    LIBS lvxlauncher quorcore)
endif()
