# The one rule for sources: a target is made of every .cpp, .h and .ui file in
# its folder, so adding a file to a folder needs no edit of a CMakeLists.txt.
# A target that needs more (resources, a generated header) adds it itself.

# sentrel_sources(OUT DIR): the sources of folder DIR (relative to the current
# source folder; "." for the folder itself).
function(sentrel_sources out dir)
    get_filename_component(abs ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(GLOB sources CONFIGURE_DEPENDS ${abs}/*.cpp ${abs}/*.h ${abs}/*.ui)
    set(${out} ${sources} PARENT_SCOPE)
endfunction()

# sentrel_headers(OUT DIR): an include directory in the build tree that holds
# folder DIR's headers alone, under the path they are included by
# (platform/files/filerecord.h). A library exports this rather than the
# source root, so that a folder can include another's headers only when it
# links that library, and the build keeps the dependency arrows. One link per
# header, not one for the folder: a sub-folder that is a library of its own
# (controls/demo) must not come with its parent.
function(sentrel_headers out dir)
    get_filename_component(abs ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REPLACE "/" "_" key ${rel})
    set(root ${CMAKE_BINARY_DIR}/include/${key})
    # Made afresh at every configure (a new header makes one, through the
    # glob), so that a removed header leaves no link behind.
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root}/${rel})
    file(GLOB headers CONFIGURE_DEPENDS ${abs}/*.h)
    foreach(header ${headers})
        get_filename_component(base ${header} NAME)
        file(CREATE_LINK ${header} ${root}/${rel}/${base} SYMBOLIC)
    endforeach()
    set(${out} ${root} PARENT_SCOPE)
endfunction()

# sentrel_library(NAME [DIR dir] [LINKS libs...])
# One static library per source folder (the current one unless DIR says). Its
# own sources, and whoever links it, see its headers through sentrel_headers.
function(sentrel_library name)
    cmake_parse_arguments(ARG "" "DIR" "LINKS" ${ARGN})
    if(NOT ARG_DIR)
        set(ARG_DIR .)
    endif()
    sentrel_sources(sources ${ARG_DIR})
    add_library(${name} STATIC ${sources})
    sentrel_headers(include_dir ${ARG_DIR})
    target_include_directories(${name} PUBLIC ${include_dir})
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
endfunction()

# sentrel_program(NAME DIR [LINKS libs...]): an executable made of folder DIR.
function(sentrel_program name dir)
    cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
    sentrel_sources(sources ${dir})
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${ARG_LINKS})
endfunction()

# sentrel_test(NAME [CORE] [LINKS libs...] [LABEL label] [TIMEOUT s])
# One GoogleTest executable made of the current folder, with a main that owns
# a QApplication on the offscreen platform, or with CORE a QCoreApplication
# (for what must build without Qt Gui).
function(sentrel_test name)
    # One label per executable: discovery would split a list of them.
    cmake_parse_arguments(ARG "CORE" "TIMEOUT;LABEL" "LINKS" ${ARGN})
    sentrel_sources(sources .)
    add_executable(${name} ${sources})
    if(ARG_CORE)
        target_link_libraries(${name} PRIVATE sentrel_test_main_core ${ARG_LINKS})
    else()
        target_link_libraries(${name} PRIVATE sentrel_test_main ${ARG_LINKS})
    endif()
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
