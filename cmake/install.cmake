# Install rules: `cmake --install <build>` with the GNU folder names, so that a
# packager sets the prefix and folders as for any other project. DESTDIR
# staging works: nothing here writes outside the install folders.
#
#   sbin/tarvex                          the daemon
#   bin/tarvex-check, -digest, -keygen   the tools; bin/tarvex-probe is the
#                                        probe (build/bin/test in the build tree)
#   lib/tarvex/rsa.so, example.so        modules, found there by the daemon
#   include/tarvex/extension.h           the interface of extension modules
#   etc/tarvex/tarvex.cfg                the sample, with the service's paths
#   etc/logrotate.d/tarvex               log rotation for the service's logs
#                                        (logrotate reads /etc/logrotate.d only)
#   lib/systemd/system/tarvex.service    the service unit
#   share/man, share/doc/tarvex          manual pages and documentation
include(GNUInstallDirs)

# Modules are the daemon's own plug-ins, not libraries to link with: one folder
# of its own, as other daemons keep theirs, the same on every architecture.
set(TARVEX_INSTALL_MODULEDIR "lib/tarvex" CACHE STRING
    "Folder of rsa.so and the extension modules (relative: below the prefix)")
set(TARVEX_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd unit (relative: below the prefix)")

# The destination for a GNU folder: relative while it lies below the prefix,
# so that `cmake --install --prefix` moves it; absolute where GNUInstallDirs
# puts it elsewhere (prefix /usr keeps its configuration in /etc).
function(tarvex_install_dest out dir)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}" OR
     CMAKE_INSTALL_FULL_${dir} STREQUAL "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${dir}}")
    set(${out} "${CMAKE_INSTALL_${dir}}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_FULL_${dir}}" PARENT_SCOPE)
  endif()
endfunction()
tarvex_install_dest(sysconf_dest SYSCONFDIR)

# The daemon finds its modules from where it runs (install_dirs.cc): the
# program folders and the module folder, relative to the prefix when they lie
# below it.
function(tarvex_below_prefix out path)
  if(NOT IS_ABSOLUTE "${path}")
    set(path "${CMAKE_INSTALL_PREFIX}/${path}")
  endif()
  file(RELATIVE_PATH rel "${CMAKE_INSTALL_PREFIX}" "${path}")
  if(rel MATCHES "^\\.\\.")
    set(rel "${path}")
  endif()
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()
tarvex_below_prefix(rel_sbin "${CMAKE_INSTALL_SBINDIR}")
tarvex_below_prefix(rel_bin "${CMAKE_INSTALL_BINDIR}")
tarvex_below_prefix(rel_modules "${TARVEX_INSTALL_MODULEDIR}")
if((IS_ABSOLUTE "${rel_sbin}" OR IS_ABSOLUTE "${rel_bin}") AND NOT IS_ABSOLUTE "${rel_modules}")
  # A program folder outside the prefix gives no prefix to start from.
  set(rel_modules "${CMAKE_INSTALL_PREFIX}/${rel_modules}")
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/daemon/platform/install_dirs.cc PROPERTIES
  COMPILE_DEFINITIONS "TARVEX_INSTALL_SBINDIR=\"${rel_sbin}\";TARVEX_INSTALL_BINDIR=\"${rel_bin}\";TARVEX_INSTALL_MODULEDIR=\"${rel_modules}\"")

install(TARGETS tarvex RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
foreach(tool tarvex-check tarvex-digest tarvex-keygen tarvex_probe tarvexctl)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
foreach(module rsa example)
  if(TARGET ${module})
    install(TARGETS ${module} LIBRARY DESTINATION ${TARVEX_INSTALL_MODULEDIR})
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/include/tarvex/extension.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvex)

# The installed sample is examples/tarvex.cfg with the paths the service unit
# provides: logs in /var/log/tarvex, the pid file in /run/tarvex (systemd's
# LogsDirectory and RuntimeDirectory, whatever the prefix).
set(sample_src ${CMAKE_SOURCE_DIR}/examples/tarvex.cfg)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sample_src})
file(READ ${sample_src} sample)
foreach(kv "logfile /var/log/tarvex/tarvex.log" "userlog /var/log/tarvex/tarvex-users.log"
           "pidfile /run/tarvex/tarvex.pid")
  string(REGEX MATCH "^[a-z]+" key "${kv}")
  string(REGEX REPLACE "\n${key} [^\n]*" "\n${kv}" sample "${sample}")
endforeach()
string(REPLACE ", in this folder." "." sample "${sample}")
string(REPLACE " (scripts/run does)" "" sample "${sample}")
# The installed tools by their installed names.
string(REPLACE "tools/tarvex-" "tarvex-" sample "${sample}")
# The service survives a reload whose file does not read: the packaged default.
string(REPLACE "[Global]\n" "[Global]
; A re-read whose file does not read (a typo, a file the user tarvex cannot
; read) is logged and the daemon goes on with the configuration in force;
; without this line (rereadfailure exit) it would end.
rereadfailure keep
" sample "${sample}")
set(sample_note "; Installed sample. The service unit (tarvex.service) runs tarvex on this file
; as the user tarvex, in this folder, with the logs in /var/log/tarvex and the
; pid file in /run/tarvex. Check a change as the service will read it, with
; tarvex-check --as tarvex tarvex.cfg, then ask for a re-read with systemctl
; reload tarvex (which checks the file again first and refuses a bad one).
;
")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/tarvex.cfg "${sample_note}${sample}")
install(FILES ${CMAKE_BINARY_DIR}/packaging/tarvex.cfg DESTINATION ${sysconf_dest}/tarvex)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/tarvex.logrotate
        DESTINATION ${sysconf_dest}/logrotate.d RENAME tarvex)
# logrotate reads /etc/logrotate.d only: elsewhere the file waits for a link.
if(NOT CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "/etc")
  install(CODE "message(STATUS \"logrotate reads /etc/logrotate.d, not \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d: link the file there to rotate the service's logs\")")
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/tarvex.service
               ${CMAKE_BINARY_DIR}/packaging/tarvex.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/tarvex.service DESTINATION ${TARVEX_SYSTEMD_UNITDIR})

# Manual pages: written by hand, except tarvex.cfg(5), which is made from
# docs/configuration.md at build time so that the two never differ.
find_program(TARVEX_PYTHON NAMES python3 HINTS /usr/bin REQUIRED)
set(cfg_page ${CMAKE_BINARY_DIR}/packaging/man/tarvex.cfg.5)
add_custom_command(OUTPUT ${cfg_page}
  COMMAND ${TARVEX_PYTHON} ${CMAKE_SOURCE_DIR}/packaging/md2man.py
          ${CMAKE_SOURCE_DIR}/docs/configuration.md ${cfg_page}
          --name tarvex.cfg --section 5 --version ${PROJECT_VERSION}
          --summary "configuration file of the tarvex SOCKS relay daemon"
          --see-also "tarvex(8)" "tarvex-check(1)" "tarvex-digest(1)" "tarvex-keygen(1)"
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/md2man.py ${CMAKE_SOURCE_DIR}/docs/configuration.md
  COMMENT "Making tarvex.cfg(5) from docs/configuration.md" VERBATIM)
add_custom_target(tarvex_man ALL DEPENDS ${cfg_page})
install(FILES ${cfg_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
file(GLOB man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/*.[1-8])
foreach(page ${man_pages})
  get_filename_component(name ${page} NAME)
  string(REGEX MATCH "[1-8]$" section "${name}")
  # A page of a program this build does not make stays out.
  string(REGEX REPLACE "\\.[1-8]$" "" program "${name}")
  if(program STREQUAL "tarvexctl" AND NOT TARGET tarvexctl)
    continue()
  endif()
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

file(GLOB doc_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE ${doc_files}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
