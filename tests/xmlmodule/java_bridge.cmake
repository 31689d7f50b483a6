# Java data services through the module's JNI natives: a program starts a JVM with -Xcheck:jni
# over the module's classes and the Java test adapter and service, and drives both directions,
# the output direction also from the engine's own walk of a real map's output card.
# A "WARNING" of the JNI checker in a test's output fails it.
if(LVX_JAVA_BRIDGE AND TARGET lumoxmlparser_jar AND TARGET quorcore)
  set(CMAKE_JAVA_COMPILE_FLAGS -Xlint:all -Werror --release 17)
  file(GLOB lvx_java_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/java/lvxtest/*.java)
  add_jar(xmlmodule_java_test_jar SOURCES ${lvx_java_test_sources} INCLUDE_JARS lumoxmlparser_jar
          OUTPUT_NAME xmlmodule-java-tests)
  get_target_property(lvx_bridge_jar lumoxmlparser_jar JAR_FILE)
  get_target_property(lvx_java_test_jar xmlmodule_java_test_jar JAR_FILE)
  add_executable(xmlmodule_java_bridge_test ${CMAKE_CURRENT_LIST_DIR}/java_bridge_test.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/xds_test_service.c)
  target_include_directories(xmlmodule_java_bridge_test SYSTEM PRIVATE ${JNI_INCLUDE_DIRS})
  target_link_libraries(xmlmodule_java_bridge_test PRIVATE quorcore lvx_engine_testio lumopi XercesC::XercesC ${JAVA_JVM_LIBRARY}
                        GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
  target_compile_definitions(xmlmodule_java_bridge_test PRIVATE
    LVX_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
    LVX_JAVA_CLASS_PATH="${lvx_bridge_jar}:${lvx_java_test_jar}")
  if(LVX_SANITIZE)
    target_compile_options(xmlmodule_java_bridge_test PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize=vptr>)
  endif()
  add_dependencies(xmlmodule_java_bridge_test lumoxmlparser lumoxmlparser_jar xmlmodule_java_test_jar)
  gtest_discover_tests(xmlmodule_java_bridge_test DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 600 FAIL_REGULAR_EXPRESSION "WARNING")

  # The same program on a JVM whose class path lacks the item class: the module's classes
  # without CvlItemInformation, and a service that never loads it.
  set(lvx_itemless_classes ${CMAKE_CURRENT_BINARY_DIR}/itemless-classes)
  add_custom_command(OUTPUT ${lvx_itemless_classes}/.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${lvx_itemless_classes}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${lvx_itemless_classes}
    COMMAND ${CMAKE_COMMAND} -E chdir ${lvx_itemless_classes} ${CMAKE_COMMAND} -E tar xf ${lvx_bridge_jar}
    COMMAND ${CMAKE_COMMAND} -E rm -f
            ${lvx_itemless_classes}/com/orvane/veltrane/cvl/extDataHandler/CvlItemInformation.class
    COMMAND ${CMAKE_COMMAND} -E touch ${lvx_itemless_classes}/.stamp
    DEPENDS lumoxmlparser_jar ${lvx_bridge_jar})
  add_custom_target(xmlmodule_java_itemless_classes DEPENDS ${lvx_itemless_classes}/.stamp)
  add_jar(xmlmodule_java_itemless_jar
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/java/itemless/lvxtest/ItemlessService.java
                  ${CMAKE_CURRENT_LIST_DIR}/java/lvxtest/AdapterProperties.java
          INCLUDE_JARS lumoxmlparser_jar OUTPUT_NAME xmlmodule-java-itemless)
  get_target_property(lvx_itemless_jar xmlmodule_java_itemless_jar JAR_FILE)
  add_executable(xmlmodule_java_itemless_test ${CMAKE_CURRENT_LIST_DIR}/java_bridge_test.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/xds_test_service.c)
  target_include_directories(xmlmodule_java_itemless_test SYSTEM PRIVATE ${JNI_INCLUDE_DIRS})
  target_link_libraries(xmlmodule_java_itemless_test PRIVATE quorcore lvx_engine_testio lumopi XercesC::XercesC
                        ${JAVA_JVM_LIBRARY} GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
  target_compile_definitions(xmlmodule_java_itemless_test PRIVATE
    LVX_JAVA_WITHOUT_ITEM_CLASS=1
    LVX_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
    LVX_JAVA_CLASS_PATH="${lvx_itemless_classes}:${lvx_itemless_jar}")
  if(LVX_SANITIZE)
    target_compile_options(xmlmodule_java_itemless_test PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize=vptr>)
  endif()
  add_dependencies(xmlmodule_java_itemless_test lumoxmlparser xmlmodule_java_itemless_classes
                   xmlmodule_java_itemless_jar)
  gtest_discover_tests(xmlmodule_java_itemless_test DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 600 FAIL_REGULAR_EXPRESSION "WARNING")
endif()
