# The packages that scripts/package makes with CPack: a Debian package of the installed layout,
# a .tar.gz of the portable static Linux build, a .zip of the Windows build.

# The date of a changelog entry ("Fri, 23 Oct 2026 00:00:00 +0000") for a date YYYY-MM-DD.
function(quolm_changelog_date iso_date out_var)
  string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$" matched ${iso_date})
  if(NOT matched)
    message(FATAL_ERROR "not a date YYYY-MM-DD: '${iso_date}'")
  endif()
  set(year ${CMAKE_MATCH_1})
  set(month_text ${CMAKE_MATCH_2})
  set(day_text ${CMAKE_MATCH_3})
  string(REGEX REPLACE "^0" "" month ${month_text})
  string(REGEX REPLACE "^0" "" day ${day_text})
  # The day of the week by Sakamoto's method: January and February count to the year before.
  math(EXPR month_index "${month} - 1")
  set(month_offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  list(GET month_offsets ${month_index} month_offset)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${year} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${month_offset} + ${day}) % 7")
  set(weekday_names Sun Mon Tue Wed Thu Fri Sat)
  set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekday_names ${weekday} weekday_name)
  list(GET month_names ${month_index} month_name)
  set(${out_var} "${weekday_name}, ${day_text} ${month_name} ${year} 00:00:00 +0000"
      PARENT_SCOPE)
endfunction()

set(CPACK_PACKAGE_NAME quolm)
set(CPACK_PACKAGE_CONTACT "The quolm developers <quolm@example.org>" CACHE STRING
    "Maintainer of the packages, as \"Name <address>\"")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "multithreaded console malware scanner")
# Lines of at most 80 characters, as Debian's description field wants them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "quolm walks a directory tree on several threads and compares every file with"
       "a signature database: a cheap fingerprint of each file selects candidate"
       "signatures, and only files that have some are hashed in full with SHA-1."
       "It reports exact matches and, on request, variants, and can delete them or"
       "put them into a private quarantine directory, with an optional log."
       "quolm-mwdb makes and checks the database files from sample files.")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME quolm-${PROJECT_VERSION}-windows-x86_64)
elseif(QUOLM_PORTABLE)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME quolm-${PROJECT_VERSION}-linux-x86_64-static)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Debian's policy asks for a copyright file and a changelog beside the documents.
  quolm_changelog_date(${QUOLM_BUILD_DATE} QUOLM_CHANGELOG_DATE)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
                     COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/changelog
                     DEPENDS ${PROJECT_BINARY_DIR}/changelog VERBATIM)
  add_custom_target(compressed_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
  install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

include(CPack)
