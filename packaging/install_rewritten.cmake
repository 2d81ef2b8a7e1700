# Run by `cmake --install` and cpack (install(CODE) in CMakeLists.txt): writes
# the unit, the tmpfiles.d rule, the logrotate snippet and the manual pages
# with the paths of this install. Their sources name the /usr/local install; every such path
# is replaced by the one under CMAKE_INSTALL_PREFIX, so that what a file says
# (ExecStart=, Documentation=, its comments, logrotate's postrotate) is what
# the install put there. Expects OMBRELIN_PACKAGING_SOURCE_DIR,
# OMBRELIN_PACKAGING_STAGING_DIR (where to stage a file for a moment),
# OMBRELIN_BIN_DIR, OMBRELIN_DOC_DIR, OMBRELIN_MAN_DIR and OMBRELIN_MAN_PAGES
# (the pages made by the build, PROGRAM.SECTION; empty without help2man).

set(prefix "${CMAKE_INSTALL_PREFIX}")
# Debian's layout: under /usr, configuration lives in /etc; elsewhere in PREFIX/etc.
if(prefix STREQUAL "/usr")
  set(etc_dir /etc)
else()
  set(etc_dir "${prefix}/etc")
endif()
set(unit_dir "${prefix}/lib/systemd/system")
set(tmpfiles_dir "${prefix}/lib/tmpfiles.d")
set(logrotate_dir "${etc_dir}/logrotate.d")

# SOURCE is relative to packaging/ or absolute; a fourth argument COMPRESSED
# installs NAME.gz, made with `gzip -9n` as Debian compresses manual pages.
function(ombrelin_install_rewritten source directory name)
  if(NOT IS_ABSOLUTE "${source}")
    set(source "${OMBRELIN_PACKAGING_SOURCE_DIR}/${source}")
  endif()
  file(READ "${source}" text)
  string(REPLACE "/usr/local/bin/" "${prefix}/${OMBRELIN_BIN_DIR}/" text "${text}")
  string(REPLACE "/usr/local/share/doc/ombrelin-server" "${prefix}/${OMBRELIN_DOC_DIR}" text "${text}")
  string(REPLACE "/usr/local/lib/systemd/system" "${unit_dir}" text "${text}")
  string(REPLACE "/usr/local/lib/tmpfiles.d" "${tmpfiles_dir}" text "${text}")
  string(REPLACE "/etc/logrotate.d" "${logrotate_dir}" text "${text}")
  # file(INSTALL) takes a file: the text is staged in a directory of this
  # install's own, removed afterwards, so that installs into two places at
  # once share nothing and none leaves files behind (a cpack run as root in
  # a build directory that belongs to somebody else included).
  string(RANDOM LENGTH 12 token)
  string(MD5 destination "$ENV{DESTDIR}${directory}/${name}${token}")
  set(staged_dir "${OMBRELIN_PACKAGING_STAGING_DIR}/ombrelin-install-${destination}")
  file(WRITE "${staged_dir}/${name}" "${text}")
  set(staged "${staged_dir}/${name}")
  if(ARGV3 STREQUAL "COMPRESSED")
    execute_process(COMMAND gzip -9n "${staged}" RESULT_VARIABLE compressed)
    if(NOT compressed EQUAL 0)
      message(FATAL_ERROR "gzip -9n ${staged} failed: ${compressed}")
    endif()
    set(staged "${staged}.gz")
  endif()
  file(INSTALL DESTINATION "${directory}" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${staged}")
  file(REMOVE_RECURSE "${staged_dir}")
endfunction()

ombrelin_install_rewritten(ombrelin-server@.service "${unit_dir}" ombrelin-server@.service)
ombrelin_install_rewritten(ombrelin-server.tmpfiles "${tmpfiles_dir}" ombrelin-server.conf)
ombrelin_install_rewritten(ombrelin-server.logrotate "${logrotate_dir}" ombrelin-server)
foreach(page IN LISTS OMBRELIN_MAN_PAGES)
  get_filename_component(page_name "${page}" NAME)
  string(REGEX REPLACE "^.*\\." "" section "${page_name}")
  ombrelin_install_rewritten("${page}" "${prefix}/${OMBRELIN_MAN_DIR}/man${section}" "${page_name}" COMPRESSED)
endforeach()
