# The release: installs, manual pages, the Windows version resource and the packages (CPack),
# in the install components `program`, `static_program`, `docs` and `notices` (docs/releasing.md).

set(WIKI_FILTER_SUMMARY "drop over-long titles and clean a marker word out of a wiki dump")

# The release date: the heading "## [<version>] - YYYY-MM-DD" of CHANGELOG.md.
string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
file(STRINGS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" release_heading
     REGEX "^## \\[${version_pattern}\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
if(NOT release_heading)
  message(FATAL_ERROR "CHANGELOG.md has no heading \"## [${PROJECT_VERSION}] - YYYY-MM-DD\" for this version")
endif()
string(REGEX REPLACE "^.* - " "" WIKI_FILTER_RELEASE_DATE "${release_heading}")

# The copyright line of LICENSE, e.g. "Copyright (c) 2026 the wiki_filter authors".
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" WIKI_FILTER_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT WIKI_FILTER_COPYRIGHT)
  message(FATAL_ERROR "LICENSE has no \"Copyright ...\" line")
endif()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${PROJECT_SOURCE_DIR}/LICENSE")

# crlf_command(OUT SOURCE OUTPUT): in OUT, the COMMAND that writes OUTPUT as SOURCE with CR LF
# line ends (crlf_text.cmake).
function(crlf_command out source output)
  set(${out} COMMAND "${CMAKE_COMMAND}" -DSOURCE=${source} -DOUTPUT=${output}
      -P "${PROJECT_SOURCE_DIR}/cmake/crlf_text.cmake" PARENT_SCOPE)
endfunction()

if(WIN32)
  # The file properties of wiki_filter.exe (Explorer's Details tab).
  enable_language(RC)
  configure_file("${PROJECT_SOURCE_DIR}/src/record_filter/wiki_filter.rc.in" wiki_filter.rc @ONLY)
  target_sources(wiki_filter PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/wiki_filter.rc")
endif()
include(GNUInstallDirs)
if(WIN32)
  # One folder, as a Windows user unpacks it.
  set(program_folder .)
  set(document_folder .)
else()
  set(program_folder "${CMAKE_INSTALL_BINDIR}")
  set(document_folder "${CMAKE_INSTALL_DOCDIR}")
endif()

# The programs of the release and their static twins PROGRAM_static (docs/releasing.md, The artifacts).
set(WIKI_FILTER_PROGRAMS wiki_filter)
if(TARGET wiki_filter_dump)
  list(APPEND WIKI_FILTER_PROGRAMS wiki_filter_dump)
endif()
set(static_programs "")
foreach(program IN LISTS WIKI_FILTER_PROGRAMS)
  install(TARGETS ${program} RUNTIME DESTINATION "${program_folder}" COMPONENT program)
  if(TARGET ${program}_static)
    install(TARGETS ${program}_static RUNTIME DESTINATION "${program_folder}" COMPONENT static_program EXCLUDE_FROM_ALL)
    list(APPEND static_programs ${program}_static)
  endif()
endforeach()

# linked_packages: each program's packages from its linker map, release-programs.tsv and the
# notices (docs/releasing.md, The static programs and third-party notices).
if(WIN32)
  set(archived_programs ${WIKI_FILTER_PROGRAMS})
  set(notices_template "${PROJECT_SOURCE_DIR}/packaging/THIRD_PARTY_NOTICES.windows.txt.in")
else()
  set(archived_programs ${static_programs})
  set(notices_template "${PROJECT_SOURCE_DIR}/packaging/THIRD_PARTY_NOTICES.linux-static.txt.in")
  if(NOT WIKI_FILTER_STATIC_PROGRAM)
    # A distribution's build (debian/rules): the dynamic programs are the package's.
    set(archived_programs ${WIKI_FILTER_PROGRAMS})
  endif()
endif()
find_program(DPKG_QUERY_PROGRAM dpkg-query)
find_program(BASH_PROGRAM bash)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND DPKG_QUERY_PROGRAM AND BASH_PROGRAM)
  set(package_lists "")
  set(noticed_lists "")
  set(program_lines "")
  foreach(program IN LISTS WIKI_FILTER_PROGRAMS static_programs)
    # The program's path, as OUTPUT takes no $<TARGET_FILE>.
    get_target_property(folder ${program} RUNTIME_OUTPUT_DIRECTORY)
    get_target_property(name ${program} OUTPUT_NAME)
    if(NOT folder)
      set(folder "${PROJECT_BINARY_DIR}")
    endif()
    if(NOT name)
      set(name ${program})
    endif()
    set(program_file "${folder}/${name}${CMAKE_EXECUTABLE_SUFFIX}")
    target_link_options(${program} PRIVATE "LINKER:-Map=${program_file}.map")
    # The objects of the program and of the libraries of the project it
    # links, with their dependency files, are in CMake's folders of those targets.
    get_target_property(program_binary_dir ${program} BINARY_DIR)
    set(object_folders "${PROJECT_BINARY_DIR}/CMakeFiles/wiki_filter_core.dir"
                       "${program_binary_dir}/CMakeFiles/${program}.dir")
    if(program MATCHES "^wiki_filter_dump")
      get_target_property(dump_core_binary_dir wiki_filter_dump_core BINARY_DIR)
      list(APPEND object_folders "${dump_core_binary_dir}/CMakeFiles/wiki_filter_dump_core.dir")
    endif()
    # wiki_filter_dump.exe's libraries built from Debian's sources join its list (docs/windows.md).
    set(built_libraries "")
    if(WIN32 AND program STREQUAL "wiki_filter_dump" AND EXISTS "${WIKI_FILTER_WINDOWS_LIBRARIES}/../libraries.tsv")
      get_filename_component(built_libraries "${WIKI_FILTER_WINDOWS_LIBRARIES}/../libraries.tsv" ABSOLUTE)
      set(built_libraries COMMAND "${BASH_PROGRAM}" -c "cat \"$0\" >> \"$1\"" "${built_libraries}" "${program_file}.packages")
    endif()
    add_custom_command(OUTPUT "${program_file}.packages"
      COMMAND "${BASH_PROGRAM}" "${PROJECT_SOURCE_DIR}/scripts/program-packages.sh" "${program_file}.packages"
              "${PROJECT_BINARY_DIR}" "${CMAKE_CXX_COMPILER}" "${program_file}.map" ${object_folders}
      ${built_libraries}
      DEPENDS ${program} "${PROJECT_SOURCE_DIR}/scripts/program-packages.sh"
      COMMENT "Listing the Debian packages in ${program}"
      VERBATIM)
    list(APPEND package_lists "${program_file}.packages")
    if(program IN_LIST archived_programs)
      list(APPEND noticed_lists "${program_file}.packages")
      if(WIN32 AND program STREQUAL "wiki_filter_dump")
        set(line "${name}${CMAKE_EXECUTABLE_SUFFIX}\tstatic, calling KERNEL32.dll, msvcrt.dll and SHELL32.dll of Windows")
      elseif(WIN32)
        set(line "${name}${CMAKE_EXECUTABLE_SUFFIX}\tstatic, calling KERNEL32.dll and msvcrt.dll of Windows")
      elseif(program IN_LIST static_programs)
        set(line "${CMAKE_INSTALL_BINDIR}/${name}\tstatic")
      else()
        set(line "usr/bin/${name}\tdynamic")
      endif()
      string(APPEND program_lines "${line}\t${program_file}.packages\n")
    endif()
  endforeach()
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/release-programs.tsv" CONTENT "${program_lines}")
  if(noticed_lists AND (WIN32 OR WIKI_FILTER_STATIC_PROGRAM))
    # On Windows with CR LF line ends, like the zip's other text files.
    set(crlf_notices "")
    if(WIN32)
      crlf_command(crlf_notices THIRD_PARTY_NOTICES.txt THIRD_PARTY_NOTICES.txt)
    endif()
    add_custom_command(OUTPUT THIRD_PARTY_NOTICES.txt
      COMMAND "${BASH_PROGRAM}" "${PROJECT_SOURCE_DIR}/scripts/third-party-notices.sh" "${notices_template}"
              THIRD_PARTY_NOTICES.txt ${noticed_lists}
      ${crlf_notices}
      DEPENDS ${noticed_lists} "${notices_template}"
              "${PROJECT_SOURCE_DIR}/scripts/third-party-notices.sh" "${PROJECT_SOURCE_DIR}/cmake/crlf_text.cmake"
      COMMENT "Writing the third-party notices of ${archived_programs}"
      VERBATIM)
    list(APPEND package_lists "${CMAKE_CURRENT_BINARY_DIR}/THIRD_PARTY_NOTICES.txt")
    install(FILES "${CMAKE_CURRENT_BINARY_DIR}/THIRD_PARTY_NOTICES.txt" DESTINATION "${document_folder}"
            COMPONENT notices EXCLUDE_FROM_ALL)
  endif()
  add_custom_target(linked_packages DEPENDS ${package_lists})
endif()

if(WIN32)
  # The zip's texts, with CR LF line ends, as Notepad shows them (docs/releasing.md, The artifacts).
  add_custom_command(OUTPUT README.txt
    COMMAND "${CMAKE_COMMAND}" -DSOURCE=${PROJECT_SOURCE_DIR}/README.md -DOUTPUT=README.txt
            -P "${PROJECT_SOURCE_DIR}/cmake/readme_text.cmake"
    DEPENDS "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/cmake/readme_text.cmake"
            "${PROJECT_SOURCE_DIR}/cmake/text_lines.cmake"
    COMMENT "Writing README.txt"
    VERBATIM)
  # LICENSE.txt and CHANGELOG.txt: the files as they are, with CR LF line ends.
  foreach(pair "LICENSE;LICENSE.txt" "CHANGELOG.md;CHANGELOG.txt")
    list(GET pair 0 source)
    list(GET pair 1 text)
    crlf_command(crlf ${PROJECT_SOURCE_DIR}/${source} ${text})
    add_custom_command(OUTPUT ${text} ${crlf}
      DEPENDS "${PROJECT_SOURCE_DIR}/${source}" "${PROJECT_SOURCE_DIR}/cmake/crlf_text.cmake"
      COMMENT "Writing ${text}"
      VERBATIM)
    list(APPEND crlf_texts "${CMAKE_CURRENT_BINARY_DIR}/${text}")
  endforeach()
  # wiki_filter_dump.txt: its manual page as mandoc's plain text, overstrikes taken out.
  if(TARGET wiki_filter_dump)
    find_program(MANDOC_PROGRAM mandoc REQUIRED)
    configure_file("${PROJECT_SOURCE_DIR}/man/wiki_filter_dump.1.in" wiki_filter_dump.1 @ONLY)
    crlf_command(crlf wiki_filter_dump.txt wiki_filter_dump.txt)
    add_custom_command(OUTPUT wiki_filter_dump.txt
      COMMAND "${BASH_PROGRAM}" -c "set -o pipefail; '${MANDOC_PROGRAM}' -T ascii wiki_filter_dump.1 | sed 's/.\\x08//g' > wiki_filter_dump.txt"
      ${crlf}
      DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/wiki_filter_dump.1" "${PROJECT_SOURCE_DIR}/cmake/crlf_text.cmake"
      COMMENT "Writing wiki_filter_dump.txt"
      VERBATIM)
    list(APPEND crlf_texts "${CMAKE_CURRENT_BINARY_DIR}/wiki_filter_dump.txt")
  endif()
  add_custom_target(readme_text ALL DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/README.txt" ${crlf_texts})
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/README.txt" ${crlf_texts} DESTINATION "${document_folder}" COMPONENT docs)
else()
  install(FILES README.md LICENSE CHANGELOG.md DESTINATION "${document_folder}" COMPONENT docs)
endif()

if(NOT WIN32)
  # The manual pages, gzip -9n (docs/releasing.md, The same bytes again); WIKI_FILTER_MAN_PAGE
  # and WIKI_FILTER_DUMP_MAN_PAGE are the pages the tests read.
  find_program(GZIP_PROGRAM gzip REQUIRED)
  set(man_pages "")
  foreach(program IN LISTS WIKI_FILTER_PROGRAMS)
    configure_file("${PROJECT_SOURCE_DIR}/man/${program}.1.in" ${program}.1 @ONLY)
    add_custom_command(OUTPUT ${program}.1.gz
      COMMAND "${GZIP_PROGRAM}" -9nkf ${program}.1
      DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/${program}.1"
      COMMENT "Compressing the manual page of ${program}")
    list(APPEND man_pages "${CMAKE_CURRENT_BINARY_DIR}/${program}.1.gz")
  endforeach()
  set(WIKI_FILTER_MAN_PAGE "${CMAKE_CURRENT_BINARY_DIR}/wiki_filter.1")
  set(WIKI_FILTER_DUMP_MAN_PAGE "${CMAKE_CURRENT_BINARY_DIR}/wiki_filter_dump.1")
  add_custom_target(man_page ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT docs)
endif()

# `cmake --build <dir> --target uninstall` removes what the last install put in place.
add_custom_target(uninstall
  COMMAND "${CMAKE_COMMAND}" -P "${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake"
  WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
  VERBATIM)

# Packages: `cpack` in the build directory (see `make package`).
set(CPACK_PACKAGE_NAME wiki_filter)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the wiki_filter authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${WIKI_FILTER_SUMMARY}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Each package is install components in one file (cpack_options.cmake); by component,
# cpack also leaves alone install_manifest.txt, which `make uninstall` reads.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/cpack_options.cmake")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "wiki_filter-${PROJECT_VERSION}-win64")
else()
  # The tarball is the static program's.
  set(CPACK_GENERATOR "")
  if(TARGET wiki_filter_static)
    set(CPACK_GENERATOR TGZ)
  endif()
  set(CPACK_PACKAGE_FILE_NAME "wiki_filter-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
endif()
include(CPack)
