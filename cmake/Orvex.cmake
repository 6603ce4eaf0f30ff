# orvex_library(NAME SOURCES... [DEPS libs...])
# One static library per source folder; its folder's parent chain is the include root.
function(orvex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    # Header-only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# orvex_folder_library(NAME [DEPS libs...]): a library of every *.cpp in the calling folder.
function(orvex_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  orvex_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
endfunction()

# orvex_test(NAME LABEL label SOURCES... [DEPS libs...])
# One GoogleTest executable per unit; every case is registered with CTest under the label.
function(orvex_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orvex_test_support GTest::gtest GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Widgets run on the offscreen platform, so no display is needed.
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    DISCOVERY_TIMEOUT 60)
endfunction()

# orvex_test_folder(LABEL label DEPS libs...)
# Declares one test target per *Test.cpp file of the calling folder.
function(orvex_test_folder)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  foreach(src ${tests})
    get_filename_component(unit ${src} NAME_WE)
    orvex_test(test_${ARG_LABEL}_${unit} LABEL ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} SOURCES ${src} DEPS ${ARG_DEPS})
  endforeach()
endfunction()
