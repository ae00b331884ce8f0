# Test support: every test is a GoogleTest executable whose cases CTest runs one
# process each, labelled with one of the labels below.
find_package(GTest REQUIRED)
include(GoogleTest)

set(KESTRIN_TEST_LABELS unit gui x11 e2e crash)
set(KESTRIN_X11_SESSION ${PROJECT_SOURCE_DIR}/tests/support/x11-session)

# kestrin_test(NAME LABEL label SOURCES... [LINK libs...] [OFFSCREEN_SCREENS file.json]
#              [FIXTURES_REQUIRED fixtures] [X11_SCREEN WxHxD])
#   unit, crash: plain processes with a temporary HOME and XDG folders.
#   gui:  as unit, with QT_QPA_PLATFORM=offscreen and a QApplication.
#   x11:  as gui, but under a private Xvfb display with a window manager and a
#         tray host (tests/support/x11-session).
#   e2e:  the whole application against the stand-in servers, under a
#         private Xvfb display as x11 tests are.
# OFFSCREEN_SCREENS gives a gui test the offscreen screens that the JSON file
# lists (Qt's offscreen "screens" configuration: several screens, scales).
# FIXTURES_REQUIRED names CTest fixtures (set-up tests) that every case needs.
# X11_SCREEN sizes the private display of an x11 or e2e test (1920x1080x24
# unless given; 3840x2160x24 for 4K).
function(kestrin_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;OFFSCREEN_SCREENS;FIXTURES_REQUIRED;X11_SCREEN" "SOURCES;LINK" ${ARGN})
  if(NOT ARG_LABEL IN_LIST KESTRIN_TEST_LABELS)
    message(FATAL_ERROR "kestrin_test(${name}): LABEL must be one of ${KESTRIN_TEST_LABELS}")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  if(ARG_OFFSCREEN_SCREENS)
    # Set before main() runs, which hands it to the offscreen platform. (The
    # discovered tests' ENVIRONMENT keeps only its first variable.)
    set(screens_source ${CMAKE_CURRENT_BINARY_DIR}/${name}_offscreen_screens.cpp)
    file(GENERATE OUTPUT ${screens_source} CONTENT
      "#include <cstdlib>\nnamespace {\nconst int screens = ::setenv(\"KESTRIN_OFFSCREEN_CONFIG\", \"${ARG_OFFSCREEN_SCREENS}\", 1);\n}\n")
    list(APPEND ARG_SOURCES ${screens_source})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gmock kestrin_warnings)
  # Tests run from bin/ beside the main bundle in share/, as the application does.
  add_dependencies(${name} kestrin_bundle)
  if(ARG_LABEL STREQUAL "gui" OR ARG_LABEL STREQUAL "x11" OR ARG_LABEL STREQUAL "e2e")
    target_link_libraries(${name} PRIVATE kestrin_test_main_gui)
  else()
    target_link_libraries(${name} PRIVATE kestrin_test_main)
  endif()
  if(ARG_LABEL STREQUAL "x11" OR ARG_LABEL STREQUAL "e2e")
    if(ARG_X11_SCREEN)
      set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
        "env;KESTRIN_X11_SCREEN=${ARG_X11_SCREEN};${KESTRIN_X11_SESSION}")
    else()
      set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${KESTRIN_X11_SESSION})
    endif()
  endif()
  set(fixture_properties)
  if(ARG_FIXTURES_REQUIRED)
    set(fixture_properties FIXTURES_REQUIRED ${ARG_FIXTURES_REQUIRED})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "KESTRIN_TEST_LABEL=${ARG_LABEL}" ${fixture_properties})
endfunction()

# kestrin_fuzz_target(NAME TEST test SOURCES... LINK libs... [SEED_FILES files...]
#                     [SEED_FOLDERS folders...])
# A libFuzzer target (KESTRIN_FUZZ, the fuzz preset) and its test, labelled
# fuzz, which runs it for KESTRIN_FUZZ_SECONDS over a corpus folder in the build
# tree, seeded with the files and folders named. KESTRIN_FUZZ_SECONDS in the
# environment of ctest shortens the run (CI fuzzes each target for 30 s); the
# cache variable of the same name sets the default and the test's time-out.
function(kestrin_fuzz_target name)
  cmake_parse_arguments(ARG "" "TEST" "SOURCES;LINK;SEED_FILES;SEED_FOLDERS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} kestrin_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TEST}-corpus)
  set(seeds)
  if(ARG_SEED_FILES)
    list(JOIN ARG_SEED_FILES "," seed_files)
    list(APPEND seeds "-seed_inputs=${seed_files}")
  endif()
  list(APPEND seeds ${ARG_SEED_FOLDERS})
  # $0 is the fuzzer, $1 the corpus it adds to, the rest its seeds.
  add_test(NAME ${ARG_TEST}
    COMMAND sh -c "mkdir -p \"$1\" && exec \"$0\" -max_total_time=\${KESTRIN_FUZZ_SECONDS:-${KESTRIN_FUZZ_SECONDS}} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \"$@\""
            $<TARGET_FILE:${name}> ${corpus} ${seeds})
  math(EXPR fuzz_timeout "${KESTRIN_FUZZ_SECONDS} + 120")
  set_tests_properties(${ARG_TEST} PROPERTIES LABELS fuzz TIMEOUT ${fuzz_timeout})
endfunction()
