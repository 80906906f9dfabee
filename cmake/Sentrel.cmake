# sentrel_library(NAME [LINKS libs...])
# One static library per source folder, made of every source file in it, so
# that adding a file to a folder needs no edit here.
function(sentrel_library name)
    cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/*.h
        ${CMAKE_CURRENT_SOURCE_DIR}/*.ui)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
endfunction()

# sentrel_test(NAME [LINKS libs...] [LABEL label] [SOURCES extra...])
# One GoogleTest executable made of every .cpp in the current folder, with a
# main that owns a QApplication on the offscreen platform.
function(sentrel_test name)
    # One label per executable: discovery would split a list of them.
    cmake_parse_arguments(ARG "" "TIMEOUT;LABEL" "LINKS;SOURCES" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    add_executable(${name} ${sources} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE sentrel_test_main ${ARG_LINKS})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES
            LABELS "${ARG_LABEL}"
            TIMEOUT ${ARG_TIMEOUT}
            # The test main picks the offscreen platform itself; one variable
            # here, since a list would be split into separate properties.
            ENVIRONMENT "SENTREL_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
