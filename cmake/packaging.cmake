# What a release is made of, included at the end of the top CMakeLists.txt:
# the version the tools report, the Windows version resource, the manual pages,
# the operator's guide as a Windows text file, what `cmake --install` puts
# where, and the package CPack makes from that:
#   POSIX host: k716_<version>_amd64.deb  k716, k716-diag, dravix-sim, their
#               manual pages, docs/ and examples/ under /usr/share/doc/k716
#   Windows:    K716-<version>-win64.zip  K716.EXE, k716-diag.exe, the guide
# The version is project(VERSION) in the top CMakeLists.txt and nowhere else.
# The switch's banner keeps its own "K716.EXE version 1.0": its console output
# does not change with a release.

include(GNUInstallDirs)

# --version of the tools.
target_compile_definitions(k716-diag PRIVATE K716_VERSION="${PROJECT_VERSION}")
if(TARGET dravix-sim)
  target_compile_definitions(dravix-sim PRIVATE K716_VERSION="${PROJECT_VERSION}")
endif()

if(WIN32)
  # The version resource Windows shows in a program file's properties,
  # compiled by the toolchain's resource compiler (windres with mingw-w64).
  enable_language(RC)
  function(k716_version_resource target file_name description)
    set(K716_RC_FILE_NAME "${file_name}")
    set(K716_RC_INTERNAL_NAME "${target}")
    set(K716_RC_DESCRIPTION "${description}")
    set(rc ${PROJECT_BINARY_DIR}/version/${target}.rc)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
  endfunction()
  k716_version_resource(k716 K716.EXE "K716 call switch for the four-port analog telephony card")
  k716_version_resource(k716-diag k716-diag.exe "K716 line diagnostics of a card port")

  # The operator's guide as plain text with Windows line ends, for a double
  # click in Explorer.
  set(k716_guide_txt ${PROJECT_BINARY_DIR}/operator-guide.txt)
  add_custom_command(
    OUTPUT ${k716_guide_txt}
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/docs/operator-guide.md
            -DOUT=${k716_guide_txt} -P ${CMAKE_CURRENT_LIST_DIR}/guide_to_text.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/operator-guide.md
            ${CMAKE_CURRENT_LIST_DIR}/guide_to_text.cmake
    COMMENT "Operator's guide as Windows text"
    VERBATIM)
  add_custom_target(operator_guide ALL DEPENDS ${k716_guide_txt})

  install(TARGETS k716 k716-diag RUNTIME DESTINATION .)
  install(FILES ${k716_guide_txt} DESTINATION .)
else()
  # Manual pages from docs/man/*.scd with scdoc. A machine without scdoc
  # builds everything else; CI installs it, and its package check fails on a
  # .deb without the pages.
  set(k716_man_pages k716 k716-diag dravix-sim)
  find_program(K716_SCDOC scdoc)
  find_program(K716_GZIP gzip)
  if(K716_SCDOC AND K716_GZIP)
    set(man_dir ${PROJECT_BINARY_DIR}/man)
    file(MAKE_DIRECTORY ${man_dir})
    set(man_outputs)
    foreach(page IN LISTS k716_man_pages)
      set(src ${PROJECT_SOURCE_DIR}/docs/man/${page}.1.scd)
      add_custom_command(
        OUTPUT ${man_dir}/${page}.1 ${man_dir}/${page}.1.gz
        COMMAND sh -c "\"$0\" <\"$1\" >\"$2\"" ${K716_SCDOC} ${src} ${man_dir}/${page}.1
        COMMAND ${K716_GZIP} -9nkf ${man_dir}/${page}.1
        DEPENDS ${src}
        COMMENT "Manual page ${page}(1)"
        VERBATIM)
      list(APPEND man_outputs ${man_dir}/${page}.1.gz)
    endforeach()
    add_custom_target(man_pages ALL DEPENDS ${man_outputs})
    install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(STATUS "scdoc or gzip not found: the manual pages are not built")
  endif()

  install(TARGETS k716 k716-diag RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET dravix-sim)
    install(TARGETS dravix-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  # CMAKE_INSTALL_DOCDIR is share/doc/k716. The manual pages' sources and the
  # scripts that make pictures from a build tree stay out.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
          PATTERN man EXCLUDE PATTERN *.sh EXCLUDE)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

  # What a Debian package carries beside the programs: the copyright file and
  # a changelog.
  string(TIMESTAMP K716_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
                 ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
    COMMAND ${K716_GZIP} -9nkf ${PROJECT_BINARY_DIR}/debian/changelog
    DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
    VERBATIM)
  add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
                ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME k716)
set(CPACK_PACKAGE_VENDOR "K716")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "call switch for a four-port analog telephony card, with a card emulator")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "K716-${PROJECT_VERSION}-win64")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_DESCRIPTION [=[
K716 turns a card with two FXS ports (telephones) and two FXO ports (public
lines) into a small call switch: dial tone, internal calls between the two
phones, calls out on the line and incoming calls from it.

This package holds the switch (k716), the line-diagnostics tool (k716-diag)
and dravix-sim, an emulator of the card that lets the switch run and be
tried on a machine without one.]=])
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "K716 developers <k716@example.org>")
  set(CPACK_DEBIAN_PACKAGE_SECTION comm)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # dpkg-shlibdeps: Depends follows the libraries the programs really link.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
