# A peer, tool or compiler the tests need is installed by scripts/setup-deps. Missing, it stops the
# configure with what to install: leaving the tests that need it out would make a broken set-up
# look green. VKX_ALLOW_MISSING_TEST_TOOLS turns the stop into a warning and leaves them out.
option(VKX_ALLOW_MISSING_TEST_TOOLS
  "Leave out, with a warning, the tests whose peers, tools or compilers are missing" OFF)

# Some eighty test programs link the core. Each linking the whole static core took most of the
# link time of a build and most of its disk, so they link it as one shared library instead
# (wrapper/CMakeLists.txt), found through the programs' run path in the build folder. A test
# that defines some of the core's functions itself, to replace them, links the static core
# (vkx_add_gtest's STATIC_CORE): its own definitions must win inside the core too. Sanitizer
# builds keep the static core.
if(VOKIRA_SANITIZE OR VOKIRA_TSAN)
  set(VKX_SHARED_TEST_CORE_DEFAULT OFF)
else()
  set(VKX_SHARED_TEST_CORE_DEFAULT ON)
endif()
option(VKX_SHARED_TEST_CORE "Link the test programs with the core as a shared library"
  ${VKX_SHARED_TEST_CORE_DEFAULT})

function(vkx_missing_test_tool)
  string(CONCAT what ${ARGV})
  if(VKX_ALLOW_MISSING_TEST_TOOLS)
    message(WARNING "${what}: the tests that need it are left out")
  else()
    message(FATAL_ERROR "${what}. Run scripts/setup-deps, or configure with "
      "-DVKX_ALLOW_MISSING_TEST_TOOLS=ON to build without the tests that need it.")
  endif()
endfunction()

# The environment of every test; a program a test starts inherits it.
# - Leaks inside system libraries that our code cannot free are listed, narrowly, in
#   tests/lsan.supp: the fuzz targets and the sanitizer build (VOKIRA_SANITIZE) check leaks at exit.
# - The sound system is the tests' own: an ALSA configuration with no device (tests/sound), no
#   PulseAudio server started or reached (its runtime folder is one of the build's), and no JACK
#   server started. Opening the sound driver then never loads the host's sound plug-ins, which
#   differ from machine to machine and which valgrind and ThreadSanitizer would run inside our
#   tests, and no test leaves a sound server running or writes into the real HOME.
set(VKX_TEST_ENV
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp"
  "ALSA_CONFIG_PATH=${CMAKE_SOURCE_DIR}/tests/sound/asound.conf"
  "PULSE_CLIENTCONFIG=${CMAKE_SOURCE_DIR}/tests/sound/pulse-client.conf"
  "PULSE_RUNTIME_PATH=${CMAKE_BINARY_DIR}/test-pulse-runtime"
  "JACK_NO_START_SERVER=1")

# vkx_test_environment(test...): tests registered with add_test get the environment above, after
# any of their own.
function(vkx_test_environment)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT ${VKX_TEST_ENV})
endfunction()

# vkx_discovered_test_environment(target [var=value...]): the environment above, after the given
# settings, for every test gtest_discover_tests found in `target` (call it after that).
# gtest_discover_tests cannot pass a list in its PROPERTIES (each entry after the first becomes a
# property name of its own), so a script that ctest reads after the discovered tests sets it.
function(vkx_discovered_test_environment target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
  set(env ${ARGN} ${VKX_TEST_ENV})
  file(WRITE ${file} "if(DEFINED ${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT [==[${env}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# vkx_find_test_tool(VAR name PACKAGE package [PATHS dirs...])
# find_program for a test peer or tool, which stops the configure when it is missing (above).
function(vkx_find_test_tool var name)
  cmake_parse_arguments(T "" "PACKAGE" "PATHS" ${ARGN})
  find_program(${var} ${name} PATHS ${T_PATHS})
  if(NOT ${var})
    vkx_missing_test_tool("${name} is missing (Debian package ${T_PACKAGE})")
  endif()
endfunction()

# The peer harness of the protocol tests (tests/wrapper/sip: child processes, kamailio, baresip,
# linphone, RTP capture...) is named in the sources of some forty test and bench programs.
# Compiled once into an object library per file and linked into each of them, rather than once
# per program: the same objects, and one compile where there were forty on a small CI machine.
set(VKX_SHARED_TEST_SOURCES sip_peer_harness.cpp kamailio_registrar.cpp kamailio_presence.cpp
  baresip_peer.cpp linphone_peer.cpp rtp_capture.cpp raw_sip_endpoint.cpp wav_tone_check.cpp)

# vkx_shared_test_sources(VAR sources...): the sources with each shared harness file replaced by
# its compiled objects.
function(vkx_shared_test_sources var)
  set(out)
  foreach(source ${ARGN})
    get_filename_component(name ${source} NAME)
    get_filename_component(dir ${source} DIRECTORY)
    get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(name IN_LIST VKX_SHARED_TEST_SOURCES AND dir STREQUAL "${CMAKE_SOURCE_DIR}/tests/wrapper/sip")
      string(REPLACE ".cpp" "" stem ${name})
      set(target vkx_test_${stem})
      if(NOT TARGET ${target})
        add_library(${target} OBJECT ${CMAKE_SOURCE_DIR}/tests/wrapper/sip/${name})
        target_link_libraries(${target} PRIVATE vkx_core)
      endif()
      list(APPEND out $<TARGET_OBJECTS:${target}>)
    else()
      list(APPEND out ${source})
    endif()
  endforeach()
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# vkx_add_gtest(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [SERIAL] [STATIC_CORE])
# One GoogleTest executable, registered with CTest test by test. SERIAL runs its tests while no
# other test runs: for tests that flood a program and watch it keep up. vkx_core in LIBS is the
# shared test core (above), or with STATIC_CORE the static core.
function(vkx_add_gtest)
  cmake_parse_arguments(T "SERIAL;STATIC_CORE" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  vkx_shared_test_sources(T_SOURCES ${T_SOURCES})
  if(VKX_SHARED_TEST_CORE AND NOT T_STATIC_CORE)
    list(TRANSFORM T_LIBS REPLACE "^vkx_core$" vkx_test_core)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Test names never carry printed parameter values: a parameter without a printer would put
  # its raw bytes (different in every build) into the name. Named rows keep their names.
  gtest_discover_tests(${T_NAME}
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    # LABELS last: an empty list of labels would otherwise take the next name as its value.
    PROPERTIES TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${T_SERIAL}
               LABELS "${T_LABELS}")
  # The test's time-out reaches the test: a guard inside it can end a held test with a report
  # of where it was, before the runner kills it without one.
  vkx_discovered_test_environment(${T_NAME} VKX_TEST_TIMEOUT_S=${T_TIMEOUT})
endfunction()

# vkx_fuzz_links(VAR): whether libFuzzer links with clang, probed once per configure; without it
# the configure stops, as for any missing test tool.
function(vkx_fuzz_links var)
  get_property(probed GLOBAL PROPERTY VKX_FUZZ_PROBED)
  if(NOT probed)
    set_property(GLOBAL PROPERTY VKX_FUZZ_PROBED TRUE)
    set_property(GLOBAL PROPERTY VKX_FUZZ_LINKS FALSE)
    find_program(VKX_FUZZ_CLANGXX NAMES clang++ clang++-14)
    if(NOT VKX_FUZZ_CLANGXX)
      vkx_missing_test_tool("clang++ is missing for the fuzz targets "
        "(Debian packages clang and libclang-rt-14-dev)")
    else()
      set(probe ${CMAKE_BINARY_DIR}/fuzz_probe.cpp)
      file(WRITE ${probe}
        "#include <cstddef>\n#include <cstdint>\n"
        "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
      execute_process(
        COMMAND ${VKX_FUZZ_CLANGXX} -fsanitize=fuzzer ${probe} -o ${CMAKE_BINARY_DIR}/fuzz_probe
        RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
      if(probe_result EQUAL 0)
        set_property(GLOBAL PROPERTY VKX_FUZZ_LINKS TRUE)
      else()
        vkx_missing_test_tool("libFuzzer does not link with ${VKX_FUZZ_CLANGXX} for the fuzz "
          "targets (Debian package libclang-rt-14-dev)")
      endif()
    endif()
  endif()
  get_property(links GLOBAL PROPERTY VKX_FUZZ_LINKS)
  set(${var} ${links} PARENT_SCOPE)
endfunction()

# vkx_add_fuzz_library(NAME n SOURCES ... [INCLUDES ...] [FLAGS ...] [LINK ...])
# A shared library that a fuzz target loads (a stand-in core), built into bin/lib<n>.so by the
# fuzz targets' clang with their sanitizers. Built by the project's compiler in a sanitizer build
# (VOKIRA_SANITIZE), it would bring gcc's ASan runtime into a process that runs clang's.
function(vkx_add_fuzz_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;INCLUDES;FLAGS;LINK" ${ARGN})
  vkx_fuzz_links(links)
  if(NOT links)
    return()
  endif()
  set(out ${CMAKE_BINARY_DIR}/bin/lib${L_NAME}.so)
  list(TRANSFORM L_INCLUDES PREPEND -I OUTPUT_VARIABLE includes)
  add_custom_command(OUTPUT ${out}
    COMMAND ${VKX_FUZZ_CLANGXX} -std=c++20 -O1 -g -fno-omit-frame-pointer -fPIC -shared
      -fsanitize=address,undefined -fno-sanitize-recover=all
      ${L_FLAGS} ${includes} ${L_SOURCES} ${L_LINK} -o ${out}
    DEPENDS ${L_SOURCES}
    COMMENT "Building the ${L_NAME} fuzz library with clang"
    VERBATIM)
  add_custom_target(${L_NAME} ALL DEPENDS ${out})
endfunction()

# vkx_add_fuzzer(NAME n SOURCES ... [INCLUDES ...] [FLAGS ...] [LINK ...] RUNS n MAX_LEN n
#                [RUN_ARGS ...] [DEPENDS targets...] [ENVIRONMENT var=value...])
# One libFuzzer target, built with clang (libFuzzer is clang's) when it links, and run by ctest for
# a bounded number of inputs with a fixed seed, from the seed corpus of valid inputs in
# tests/fuzz_seeds/<name> where there is one.
function(vkx_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;RUNS;MAX_LEN" "SOURCES;INCLUDES;FLAGS;LINK;RUN_ARGS;DEPENDS;ENVIRONMENT" ${ARGN})
  vkx_fuzz_links(links)
  if(NOT links)
    return()
  endif()

  set(out ${CMAKE_BINARY_DIR}/bin/${F_NAME})
  list(TRANSFORM F_INCLUDES PREPEND -I OUTPUT_VARIABLE includes)
  set(flags -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
    -fno-sanitize-recover=all ${F_FLAGS})
  # Each source is compiled on its own, through ccache where there is one: the build runs the
  # compiles side by side instead of one after another in a single command, a source several
  # targets share is compiled once, and a rebuild takes them from the cache.
  set(objects)
  foreach(source ${F_SOURCES})
    get_filename_component(name ${source} NAME_WE)
    string(MD5 key "${source}")
    string(SUBSTRING ${key} 0 8 key)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.fuzz/${name}-${key}.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${CCACHE_PROGRAM} ${VKX_FUZZ_CLANGXX} ${flags} ${includes}
        -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source} ${F_DEPENDS}
      DEPFILE ${object}.d
      # One folder for every such compile, where ccache finds what another target compiled.
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      COMMENT "Compiling ${name} for the ${F_NAME} fuzz target with clang"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${VKX_FUZZ_CLANGXX} ${flags} ${objects} ${F_LINK} -o ${out}
    DEPENDS ${objects} ${F_DEPENDS}
    COMMENT "Linking the ${F_NAME} fuzz target with clang"
    VERBATIM)
  add_custom_target(${F_NAME} ALL DEPENDS ${out})
  # Valid inputs kept under tests/fuzz_seeds/<name> seed the run; nothing is written back.
  set(seed_args)
  # Looked at again on every build: a seed added or removed reaches the test without a new
  # configure run.
  file(GLOB seeds CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz_seeds/${F_NAME}/*)
  if(seeds)
    list(JOIN seeds "," seed_list)
    set(seed_args -seed_inputs=${seed_list})
  endif()
  add_test(NAME ${F_NAME}
    COMMAND ${out} -runs=${F_RUNS} -seed=1 -max_len=${F_MAX_LEN} ${seed_args} ${F_RUN_ARGS})
  # Seeded runs start from valid inputs, which reach the slower paths (whole pages, whole
  # frames) from the first run on.
  set_tests_properties(${F_NAME} PROPERTIES TIMEOUT 300 LABELS fuzz)
  list(APPEND F_ENVIRONMENT ${VKX_TEST_ENV})
  if(F_ENVIRONMENT)
    set_tests_properties(${F_NAME} PROPERTIES ENVIRONMENT "${F_ENVIRONMENT}")
  endif()
endfunction()
