# What `cmake --install` puts where. The scanner looks for its database beside its own file
# (links resolved), so the programs and the bundled database always share one directory.
include(GNUInstallDirs)

set(man_pages ${PROJECT_SOURCE_DIR}/man/quolm.1 ${PROJECT_SOURCE_DIR}/man/quolm-mwdb.1)

# The licences of the libraries linked into the programs of the one-directory builds, which
# ask that their notices travel with the programs: name, then the file that holds the notice.
function(quolm_install_notices)
  while(ARGN)
    list(POP_FRONT ARGN name pattern)
    file(GLOB notice LIST_DIRECTORIES false ${pattern})
    if(NOT notice)
      message(FATAL_ERROR "no licence notice of ${name} at ${pattern}")
    endif()
    list(GET notice 0 notice)
    install(FILES ${notice} DESTINATION notices RENAME ${name}.txt)
  endwhile()
endfunction()

if(WIN32 OR QUOLM_PORTABLE)
  # One directory to carry: programs, database, manual pages and documents side by side.
  set(quolm_program_dir .)
  install(FILES README.md LICENSE DESTINATION .)
  if(WIN32)
    set(deps_sources ${QUOLM_WINDOWS_LIBRARIES}/../src)
    quolm_install_notices(
      libarchive ${deps_sources}/libarchive-*/COPYING
      bzip2 ${deps_sources}/bzip2-*/LICENSE
      liblzma ${deps_sources}/xz-utils-*/COPYING
      zlib /usr/share/doc/libz-mingw-w64-dev/copyright
      mingw-w64-runtime /usr/share/doc/mingw-w64-x86-64-dev/copyright)
  else()
    install(FILES ${man_pages} DESTINATION .)
    quolm_install_notices(
      libarchive /usr/share/doc/libarchive13/copyright
      bzip2 /usr/share/doc/libbz2-1.0/copyright
      liblzma /usr/share/doc/liblzma5/copyright
      zstd /usr/share/doc/libzstd1/copyright
      nettle /usr/share/doc/libnettle8/copyright
      zlib /usr/share/doc/zlib1g/copyright
      openssl /usr/share/doc/libssl3/copyright
      liburing /usr/share/doc/liburing2/copyright)
  endif()
else()
  set(quolm_program_dir ${CMAKE_INSTALL_LIBEXECDIR}/quolm)

  # Relative links in bin/, so that the installed tree can be moved or packaged as a whole.
  file(RELATIVE_PATH program_dir_from_bin ${CMAKE_INSTALL_FULL_BINDIR}
       ${CMAKE_INSTALL_FULL_LIBEXECDIR}/quolm)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/bin-links)
  foreach(program quolm quolm-mwdb)
    file(CREATE_LINK ${program_dir_from_bin}/${program} ${PROJECT_BINARY_DIR}/bin-links/${program}
         SYMBOLIC)
    install(FILES ${PROJECT_BINARY_DIR}/bin-links/${program} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endforeach()

  # Manual pages compressed as distributions install them (-n: no name or time stamp inside).
  set(compressed_pages)
  foreach(page IN LISTS man_pages)
    get_filename_component(name ${page} NAME)
    set(compressed ${PROJECT_BINARY_DIR}/man/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
                       COMMAND ${CMAKE_COMMAND} -E copy ${page} ${PROJECT_BINARY_DIR}/man/${name}
                       COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/man/${name}
                       DEPENDS ${page} VERBATIM)
    list(APPEND compressed_pages ${compressed})
  endforeach()
  add_custom_target(compressed_man_pages ALL DEPENDS ${compressed_pages})
  install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

install(TARGETS quolm quolm-mwdb RUNTIME DESTINATION ${quolm_program_dir})
install(FILES ${PROJECT_BINARY_DIR}/virscan.mwdb DESTINATION ${quolm_program_dir})
