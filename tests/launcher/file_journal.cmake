# File-journal requests of a run against the real plug-in libq9file.so (loaded by name).
if(TARGET lvxlauncher AND TARGET q9file)
  lvx_add_gtest(file_journal_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_journal_test.cpp
    LIBS lvxlauncher)
  if(TARGET file_journal_test)
    add_dependencies(file_journal_test q9file)
  endif()
endif()
