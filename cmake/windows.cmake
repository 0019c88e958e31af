# Windows-only parts of the build, included by the top CMakeLists.txt.

# A cross build runs its test programs under Wine, in a Wine prefix of its own
# inside the build tree.
if(CMAKE_CROSSCOMPILING AND NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${PROJECT_SOURCE_DIR}/tests/wine/run.sh ${CMAKE_BINARY_DIR}/wineprefix)
endif()

# GoogleTest built from source for this target: Debian's googletest package
# installs it under /usr/src/googletest (libgtest-dev depends on it).
if(K716_TESTS)
  set(K716_GOOGLETEST_SOURCE_DIR /usr/src/googletest
      CACHE PATH "GoogleTest's source tree, built for Windows")
  if(NOT EXISTS ${K716_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest source in ${K716_GOOGLETEST_SOURCE_DIR} "
                        "(install googletest or set K716_GOOGLETEST_SOURCE_DIR)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its own CMake defines the GTest::gtest, GTest::gtest_main, GTest::gmock and
  # GTest::gmock_main targets that the tests link.
  add_subdirectory(${K716_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
