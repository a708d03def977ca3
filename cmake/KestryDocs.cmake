# Manual pages from their scdoc sources in man/, and the bash completion of `kestry`. The pages
# and the completion of `kestry` are built and installed only when that command is.

set(KESTRY_PAGES cmd)
if(TARGET kestry_cli)
  list(APPEND KESTRY_PAGES kestry)
endif()

find_program(KESTRY_SCDOC scdoc)
if(NOT KESTRY_SCDOC)
  message(STATUS "scdoc not found (Debian: scdoc): the manual pages are not built")
else()
  set(pages "")
  foreach(page IN LISTS KESTRY_PAGES)
    # The pages name the service origin this build was configured with.
    set(source ${PROJECT_BINARY_DIR}/man/${page}.1.scd)
    configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1.scd ${source} @ONLY)
    set(output ${PROJECT_BINARY_DIR}/man/${page}.1)
    add_custom_command(OUTPUT ${output}
      COMMAND ${KESTRY_SCDOC} < ${source} > ${output}
      DEPENDS ${source}
      COMMENT "Writing the manual page ${page}(1)"
      VERBATIM)
    list(APPEND pages ${output})
  endforeach()
  add_custom_target(kestry_manpages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()

if(TARGET kestry_cli)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/kestry
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT runtime)
endif()

if(KESTRY_BUILD_TESTS AND TARGET kestry_cli)
  add_test(NAME kestry_help_in_page_and_completion
    COMMAND ${CMAKE_COMMAND} -DKESTRY=$<TARGET_FILE:kestry_cli> -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -P ${PROJECT_SOURCE_DIR}/cmake/KestryHelpCheck.cmake)
  add_test(NAME kestry_completion COMMAND bash ${PROJECT_SOURCE_DIR}/completions/kestry-test.sh)
  set_tests_properties(kestry_completion PROPERTIES SKIP_RETURN_CODE 77)
endif()
